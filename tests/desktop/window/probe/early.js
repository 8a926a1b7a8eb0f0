// Loaded first, before the scripts the policy refuses, so it sees every refusal.
window.probeViolations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.probeViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});
