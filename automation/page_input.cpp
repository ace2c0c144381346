// Input and actions on elements: each asks the page helper whether its element is ready,
// pauses and tries again while it is not, then acts with DevTools input events.

#include <boost/asio.hpp>

#include "automation/page_state.hpp"
#include "base/text.hpp"

namespace brimlet::automation::detail {

namespace {

// One named key as DevTools describes it: the DOM key and code values, the Windows virtual key
// code, and the character it types. An empty text means the key types nothing.
struct KeyDef {
  const char* key;
  const char* code;
  int vk;
  const char* text;
};

constexpr KeyDef KEYS[] = {
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Space", "Space", 32, " "},
};

}  // namespace

// Records the helper's reason before pausing, so that op.waiting tells what the action was held up
// by.
asio::awaitable<void> PageState::retry(const Target& target, const Json& answer, int& attempt,
                                       Op& op) {
  op.waiting = text_of(answer, "retry");
  // A fixed target resolves to the same element each time, so waiting cannot help once it is
  // detached. A lookup target may find a replacement on the next attempt.
  if (target.fixed && answer.value("detached", false)) {
    throw BrowserError(op.name + ": element is not attached to the DOM");
  }
  co_await pause(attempt, op);
}

asio::awaitable<void> PageState::click(const Target& target, Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    // Resolved inside the loop, so each attempt asks about the element that matches now.
    std::string element = co_await target.resolve(op);
    Json point = co_await helper_call("clickPoint", ids(element), no_args(), op);
    if (point.contains("retry")) {
      co_await retry(target, point, attempt, op);
      continue;
    }
    double x = point.value("x", 0.0), y = point.value("y", 0.0);
    // Must be read before the events go out; settle_navigation compares it with the later count to
    // tell whether the click started a navigation.
    auto before = nav.requested;
    Json common{{"x", x}, {"y", y}};
    Json move = common, press = common, release = common;
    move["type"] = "mouseMoved";
    press["type"] = "mousePressed";
    press["button"] = "left";
    press["buttons"] = 1;
    press["clickCount"] = 1;
    release["type"] = "mouseReleased";
    release["button"] = "left";
    release["buttons"] = 0;
    release["clickCount"] = 1;
    // All three events are started before any answer is awaited. A press that closes the page
    // therefore cannot keep the release from being sent.
    auto c1 = conn->start_call("Input.dispatchMouseEvent", move, session_id);
    auto c2 = conn->start_call("Input.dispatchMouseEvent", press, session_id);
    auto c3 = conn->start_call("Input.dispatchMouseEvent", release, session_id);
    bool gone = false;
    try {
      for (auto* c : {&c1, &c2, &c3})
        co_await conn->wait(*c, op.deadline);
    } catch (const BrowserError&) {
      // An error while the page is still open is a real failure. Once it is closed, the click has
      // done its work and counts as a success.
      if (!closed) throw;
      gone = true;  // the click closed the page
    }
    if (gone) co_return;
    co_await settle_navigation(before, op);
    co_return;
  }
}

// The helper prepares the field and decides how to go on: an error fails at once, "retry" pauses,
// "done" means nothing is left to type, and any other answer leads to real input from here.
asio::awaitable<void> PageState::fill(const Target& target, const std::string& value, bool force,
                                      Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    std::string element = co_await target.resolve(op);
    Json args = list_of(value);
    // The order the helper receives is element, value, force.
    args.push_back(force);
    Json r = co_await helper_call("prepareFill", ids(element), std::move(args), op);
    if (r.contains("error")) throw BrowserError(op.name + ": " + text_of(r, "error"));
    if (r.contains("retry")) {
      co_await retry(target, r, attempt, op);
      continue;
    }
    if (r.contains("done")) co_return;
    // There is no text to insert for an empty value, so a Delete key press is sent instead.
    if (value.empty()) {
      co_await key("Delete", op);
    } else {
      Json params{{"text", value}};
      co_await call("Input.insertText", std::move(params), op);
    }
    co_return;
  }
}

// The choice is made entirely inside the helper and no input events are sent. An answer with
// neither an error nor a retry counts as success.
asio::awaitable<void> PageState::select_option(const Target& target, const std::string& value,
                                               Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    std::string element = co_await target.resolve(op);
    Json r = co_await helper_call("selectOption", ids(element), list_of(value), op);
    if (r.contains("error")) throw BrowserError(op.name + ": " + text_of(r, "error"));
    if (r.contains("retry")) {
      co_await retry(target, r, attempt, op);
      continue;
    }
    co_return;
  }
}

asio::awaitable<void> PageState::check(const Target& target, Op& op) {
  auto self = shared_from_this();
  // A coroutine lambda reaches its captures through the closure object, so the closure must
  // outlive each call. Being a named local of check(), it does. Each call starts its own backoff
  // from zero.
  auto state = [&]() -> asio::awaitable<bool> {
    int attempt = 0;
    for (;;) {
      std::string element = co_await target.resolve(op);
      Json r = co_await helper_call("checked", ids(element), no_args(), op);
      if (r.contains("error")) throw BrowserError(op.name + ": " + text_of(r, "error"));
      if (r.contains("checked")) co_return r["checked"].get<bool>();
      co_await retry(target, r, attempt, op);
    }
  };
  // An element that is already checked is left alone, since a click could turn it off again.
  if (co_await state()) co_return;
  co_await click(target, op);
  // The state is read back from the page, because a script there may have undone or blocked the
  // change.
  if (!co_await state()) {
    throw BrowserError(op.name + ": clicking the checkbox did not change its state");
  }
}

// Key events go to whatever has the focus, so the helper must have focused the element before
// key() is called.
asio::awaitable<void> PageState::press(const Target& target, const std::string& name, Op& op) {
  auto self = shared_from_this();
  int attempt = 0;
  for (;;) {
    std::string element = co_await target.resolve(op);
    Json r = co_await helper_call("focus", ids(element), no_args(), op);
    if (r.contains("retry")) {
      co_await retry(target, r, attempt, op);
      continue;
    }
    auto before = nav.requested;
    co_await key(name, op);
    co_await settle_navigation(before, op);
    co_return;
  }
}

// Looks for a named key first, then accepts a single character; any other name is a ValueError.
// The page receives a key down and a key up.
asio::awaitable<void> PageState::key(const std::string& name, Op& op) {
  // A null key marks "not in the table" after the loop.
  KeyDef def{nullptr, "", 0, ""};
  std::string key_text = name, code, text;
  int vk = 0;
  for (const auto& k : KEYS) {
    if (name == k.key) def = k;
  }
  if (def.key != nullptr) {
    key_text = name == "Space" ? " " : def.key;
    code = def.code;
    vk = def.vk;
    text = def.text;
  } else if (base::code_point_length(name) == 1) {
    text = name;
    // A character of several bytes, such as "é", leaves c at 0. It matches no range below, so it
    // is sent with its text but with an empty code and virtual key 0.
    char c = name.size() == 1 ? name[0] : 0;
    // Letters share the virtual key code of their capital: "a" gives "KeyA" and 97 - 97 + 65 = 65,
    // the same as "A". The text keeps the case that was asked for.
    if (c >= 'a' && c <= 'z') {
      code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
      vk = c - 'a' + 'A';
    } else if (c >= 'A' && c <= 'Z') {
      code = std::string("Key") + c;
      vk = c;
    } else if (c >= '0' && c <= '9') {
      code = std::string("Digit") + c;
      vk = c;
    }
  } else {
    throw ValueError(op.name + ": unknown key \"" + name + "\"");
  }
  // rawKeyDown is for keys that type nothing, such as Tab in the table; keyDown carries the text,
  // so Enter sends "\r".
  Json down{{"type", text.empty() ? "rawKeyDown" : "keyDown"},
            {"key", key_text},
            {"code", code},
            {"windowsVirtualKeyCode", vk},
            {"nativeVirtualKeyCode", vk}};
  if (!text.empty()) {
    down["text"] = text;
    down["unmodifiedText"] = text;
  }
  Json up{{"type", "keyUp"},
          {"key", key_text},
          {"code", code},
          {"windowsVirtualKeyCode", vk},
          {"nativeVirtualKeyCode", vk}};
  auto c1 = conn->start_call("Input.dispatchKeyEvent", down, session_id);
  auto c2 = conn->start_call("Input.dispatchKeyEvent", up, session_id);
  bool gone = false;
  try {
    co_await conn->wait(c1, op.deadline);
    co_await conn->wait(c2, op.deadline);
  } catch (const BrowserError&) {
    // As with a click, a key that closes the page has succeeded.
    if (!closed) throw;
    gone = true;
  }
  if (gone) co_return;
}

}  // namespace brimlet::automation::detail
