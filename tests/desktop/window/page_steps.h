// Steps of a test that works the real window's page through WebKitWebDriver
// (driven_window.h): waits for what the page shows, clicks and typing by CSS selector,
// each click once its target stands still, and the Settings screen's panes. Every wait
// watches the page's document and is bounded by kWindowWaitMs; none is a sleep.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "tests/desktop/window/window_fixture.h"
#include "tests/support/webdriver.h"

namespace tarlume::test {

// What the asynchronous `script` answers first other than null, asked again while it
// answers null (the end of its slice of a few seconds, under the driver's script
// timeout) until kWindowWaitMs have passed.
// Fails: as WebDriverSession::execute_async; `never` when every slice ended unanswered.
// Thread: the test's.
inline Result<json::Value> in_slices(WebDriverSession& s, std::string_view script, const json::Value::Array& args,
                                     std::string never) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWindowWaitMs);
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
    TL_ASSIGN(json::Value v, s.execute_async(script, args));
    if (!v.is_null()) return v;
  }
  return Error::msg(std::move(never));
}

// The value of the script expression `expression` once it is truthy: evaluated now and
// after each change of the document, in slices (in_slices).
// Fails: as in_slices; "the page never showed: <expression>". Thread: the test's.
inline Result<json::Value> wait_for(WebDriverSession& s, std::string_view expression) {
  const std::string script =
      "const done = arguments[0];"
      "const now = () => { try { return (" + std::string(expression) + "); } catch (e) { return null; } };"
      "let over = false;"
      "const finish = (v) => { if (over) return; over = true; watch.disconnect(); clearTimeout(slice); done(v); };"
      "const watch = new MutationObserver(() => { const v = now(); if (v) finish(v); });"
      "const slice = setTimeout(() => finish(null), 5000);"
      "watch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });"
      "const first = now(); if (first) finish(first);";
  return in_slices(s, script, {}, "the page never showed: " + std::string(expression));
}

// The text of a script expression's value once truthy (as wait_for), "" when it never
// is or is no text.
inline std::string wait_text(WebDriverSession& s, std::string_view expression) {
  Result<json::Value> v = wait_for(s, expression);
  return v.ok() && v->as_string() != nullptr ? *v->as_string() : std::string();
}

// Waits until the element of `selector` takes a click where it is drawn: shown, not
// disabled, no finite animation or transition running on it or on an element around it
// (Settings sliding in, a dialog popping up), and its box the same in two frames one
// after the other. The driver aims at the box it measured and the pointer lands a
// moment later: a box still moving by then takes the click beside it, on a neighbour or
// on nothing. Checked at each frame, in slices (in_slices).
// Fails: as in_slices; "<selector> never stood still, shown and enabled".
// Thread: the test's.
inline Status wait_clickable(WebDriverSession& s, std::string_view selector) {
  static constexpr const char* kScript =
      "const [selector, done] = arguments;"
      "let over = false, last = null;"
      "const finish = (v) => { if (over) return; over = true; clearTimeout(slice); done(v); };"
      "const slice = setTimeout(() => finish(null), 5000);"
      "const moving = (el) => {"
      "  for (let n = el; n; n = n.parentElement)"
      "    for (const a of n.getAnimations())"
      "      if (a.playState === 'running' && a.effect && a.effect.getComputedTiming().iterations !== Infinity) return true;"
      "  return false; };"
      "const frame = () => {"
      "  if (over) return;"
      "  const el = document.querySelector(selector);"
      "  let box = null;"
      "  if (el && el.getClientRects().length > 0 && !el.disabled && !moving(el)) {"
      "    const r = el.getBoundingClientRect(); box = [r.left, r.top, r.width, r.height].join(' '); }"
      "  if (box !== null && box === last) { finish(true); return; }"
      "  last = box;"
      "  requestAnimationFrame(frame); };"
      "requestAnimationFrame(frame);";
  TL_TRY(in_slices(s, kScript, {json::Value(selector)}, std::string(selector) + " never stood still, shown and enabled"));
  return {};
}

// Clicks the element of `selector` as a pointer would, once it takes the click where
// it is drawn (wait_clickable). Fails: as wait_clickable, find and click.
inline Status click_on(WebDriverSession& s, std::string_view selector) {
  TL_TRY(wait_clickable(s, selector));
  TL_ASSIGN(std::string element, s.find(selector));
  TL_TRY(s.click(element).context("clicking " + std::string(selector)));
  return {};
}

// Types `text` into the element of `selector`. Fails: as find and send_keys.
inline Status type_into(WebDriverSession& s, std::string_view selector, std::string_view text) {
  TL_ASSIGN(std::string element, s.find(selector));
  return s.send_keys(element, text);
}

// Clicks the element of `selector` once the page shows it. Fails: as wait_for and
// click_on.
inline Status click_when_shown(WebDriverSession& s, std::string_view selector) {
  TL_TRY(wait_for(s, "document.querySelector('" + std::string(selector) + "')"));
  return click_on(s, selector);
}

// Types `text` and Enter into the paste box, as a user pastes a link. Fails: as
// type_into.
inline Status paste_link(WebDriverSession& s, std::string_view text) {
  return type_into(s, "#paste", std::string(text) + "\xee\x80\x87");  // U+E007: Enter
}

// Answers the welcome a first start in a new home shows with its OK, waiting for it
// to show and to go. Fails: as click_on and wait_for.
inline Status dismiss_welcome(WebDriverSession& s) {
  TL_TRY(wait_for(s, "!document.getElementById('welcome').hidden"));
  TL_TRY(click_on(s, "#welcome-ok"));
  TL_TRY(wait_for(s, "document.getElementById('welcome').hidden"));
  return {};
}

// Opens Settings from the sidebar and shows its pane `section` ("general", "downloads",
// "transfers", "speed", "certificates", "updates"), waiting for the pane to show what
// the program holds: until the page's start has drawn its first snapshot, the panes
// show the markup's defaults. The start fills the version line after that drawing.
// Fails: as click_on and wait_for.
inline Status open_settings_pane(WebDriverSession& s, std::string_view section) {
  TL_TRY(wait_for(s, "document.getElementById('version').textContent !== ''"));
  TL_ASSIGN(json::Value open, s.execute("return !document.getElementById('settings').hidden"));
  if (open.as_bool() != true) TL_TRY(click_on(s, "#settings-open"));
  TL_TRY(wait_for(s, "!document.getElementById('settings').hidden"));
  TL_TRY(click_on(s, "#settings-nav [data-section=\"" + std::string(section) + "\"]"));
  TL_TRY(wait_for(s, "!document.querySelector('.settings-pane[data-pane=\"" + std::string(section) + "\"]').hidden"));
  return {};
}

}  // namespace tarlume::test
