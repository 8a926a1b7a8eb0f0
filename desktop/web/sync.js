// The sync screens' entry. Until they are drawn here, the page starts without them:
// `leaveSettings` closes the settings screen, `savedServers` gives the saved server
// settings of the last snapshot.
export function initSyncUI({ leaveSettings, savedServers } = {}) {
  void leaveSettings;
  void savedServers;
}
