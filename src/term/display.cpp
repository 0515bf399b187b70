// Showing screens: paging rules, @X and pipe colour codes, and the @-code
// actions (values, includes, sysop-only sections, clear, pause, paging).
#include "term/display.hpp"

#include <cerrno>

#include <spdlog/spdlog.h>

#include "base/blocking.hpp"
#include "base/scope_exit.hpp"
#include "base/text.hpp"
#include "base/charset.hpp"
#include "base/fsutil.hpp"
#include "term/term.hpp"

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace kestrove {

namespace {

// PC colour numbers to ANSI colour numbers.
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// One display may include at most this many files in all, so a screen that
// includes itself several times over still ends quickly.
constexpr int kMaxIncludes = 256;

// Reads a screen file whole; none when it does not exist, or when it exists
// but cannot be read: then the caller sees nothing of it and the call goes
// on, and the sysop finds the reason in the log.
std::optional<std::string> read_screen_file(const fs::path& path) {
  std::string bytes;
  if (int err = read_file_into(path, bytes)) {
    if (err != ENOENT && err != ENOTDIR)
      spdlog::warn("screen not shown: reading {}: {}", path.string(), system_error_text(err));
    return std::nullopt;
  }
  return bytes;
}

// The same from a coroutine, on the blocking pool.
awaitable<std::optional<std::string>> read_screen(fs::path path) {
  auto job = [path = std::move(path)] { return read_screen_file(path); };
  co_return co_await run_blocking(std::move(job));
}

std::string lower_extension(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return "";
  return ascii_lower(name.substr(dot + 1));
}

// Cursor positioning somewhere in the text: ESC [ then "H" or a digit, and
// an "f" or "H" anywhere. Coarse, but it keeps ANSI art from being paged.
bool is_positioned(std::string_view text) {
  bool csi = false;
  for (size_t i = 0; i + 2 < text.size() && !csi; ++i) {
    if (text[i] == 27 && text[i + 1] == '[') {
      char c = text[i + 2];
      csi = c == 'H' || (c >= '0' && c <= '9');
    }
  }
  return csi && text.find_first_of("fH") != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct DisplayRun {
  ScreenCaller& caller;
  bool pipe_codes;
  ScreenTrust trust;
  int includes = 0;  // files included so far in this display
  // The values of the database codes met so far in this display.
  AtCodeDbValues db_values;
};

// Has the values of the text's database codes read in one job off the loop
// thread before the text is shown, rather than one query per code.
awaitable<void> gather_db_values(DisplayRun& run, std::string_view text) {
  const StoredAtCodes* stored = run.caller.stored_at_codes();
  if (!stored) co_return;
  std::vector<AtCodeKey> wanted;
  for (auto& code : stored_at_codes_in(text, *stored))
    if (!run.db_values.count(code)) wanted.push_back(std::move(code));
  if (wanted.empty()) co_return;
  std::vector<std::optional<std::string>> values = co_await stored->read(wanted, run.caller.user().id);
  for (size_t i = 0; i < wanted.size() && i < values.size(); ++i)
    run.db_values[wanted[i]] = std::move(values[i]);
}

awaitable<void> play(DisplayRun& run, std::string_view text, std::optional<fs::path> folder,
                     int depth);

awaitable<void> include_file(DisplayRun& run, const fs::path& path, int depth) {
  // Past the depth (a screen that includes itself) or the budget the
  // include shows nothing.
  if (depth >= kMaxIncludeDepth || run.includes >= kMaxIncludes) co_return;
  ++run.includes;
  auto bytes = co_await read_screen(path);
  if (!bytes) co_return;
  std::string text = decode_screen_bytes(*bytes);
  co_await play(run, text, path.parent_path(), depth + 1);
}

awaitable<void> play(DisplayRun& run, std::string_view text, std::optional<fs::path> folder,
                     int depth) {
  Term& t = run.caller.term();
  const size_t n = text.size();
  size_t run_start = 0;
  bool hidden = false;
  if (run.trust == ScreenTrust::Sysop) co_await gather_db_values(run, text);
  size_t i = 0;
  while (i < n) {
    if (t.abort || t.hung_up) co_return;
    const char b = text[i];

    if (b == '@' && i + 3 < n && (text[i + 1] == 'X' || text[i + 1] == 'x') &&
        hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
      co_await display_print_segment(run.caller, text.substr(run_start, i - run_start), hidden);
      if (!hidden) {
        int v = hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]);
        t.attr.fg = kPcColour[v & 7];
        t.attr.bright = (v >> 3) & 1;
        t.attr.bg = kPcColour[(v >> 4) & 7];
        t.attr.blink = (v >> 7) & 1;
      }
      i += 4;
      run_start = i;
      continue;
    }

    if (run.pipe_codes && b == '|' && i + 2 < n && is_digit(text[i + 1]) && is_digit(text[i + 2])) {
      co_await display_print_segment(run.caller, text.substr(run_start, i - run_start), hidden);
      if (!hidden) {
        int v = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
        if (v <= 15) {
          t.attr.fg = kPcColour[v % 8];
          t.attr.bright = v >= 8;
        } else if (v <= 23) {
          t.attr.bg = kPcColour[v - 16];
        }
      }
      i += 3;
      run_start = i;
      continue;
    }

    if (b == '@' && run.trust == ScreenTrust::Sysop) {
      size_t limit = std::min(n, i + 1 + 120);
      size_t j = i + 1;
      while (j < limit && text[j] != '\r' && text[j] != '\n' && text[j] != '@') ++j;
      if (j < limit && text[j] == '@' && j > i + 1) {
        std::string code = cp437_to_utf8(text.substr(i + 1, j - i - 1));
        std::optional<AtCodeAction> action;
        if (is_include_code(code)) {
          // Finding the file looks at the disk: on the blocking pool.
          auto find = [settings = run.caller.settings_handle(), cols = t.cols, code, folder] {
            return include_code_action(*settings, cols, code, folder);
          };
          action = co_await run_blocking(std::move(find));
        } else {
          action = classify_at_code(run.caller, code, j - i + 1, folder, &run.db_values);
        }
        if (action) {
          co_await display_print_segment(run.caller, text.substr(run_start, i - run_start), hidden);
          // The caller may have stopped the screen during that run.
          if (t.abort || t.hung_up) co_return;
          switch (action->kind) {
            case AtCodeAction::Text:
              if (!hidden) co_await term_print_bytes(t, encode_cp437(action->text));
              break;
            case AtCodeAction::Include:
              if (!hidden) co_await include_file(run, action->path, depth);
              break;
            case AtCodeAction::SysopOnly:
              hidden = !hidden && run.caller.user().level < 90;
              break;
            case AtCodeAction::ClearScreen:
              if (!hidden) term_cls(t);
              break;
            case AtCodeAction::Pause:
              if (!hidden) co_await term_pause(t);
              break;
            case AtCodeAction::PagingOff: t.paging = false; break;
            case AtCodeAction::PagingOn: t.paging = true; break;
            case AtCodeAction::Nothing: break;
          }
          i = j + 1;
          run_start = i;
          continue;
        }
      }
    }
    ++i;
  }
  if (t.abort || t.hung_up) co_return;
  co_await display_print_segment(run.caller, text.substr(run_start), hidden);
}

}  // namespace

awaitable<void> display_print_segment(ScreenCaller& caller, std::string_view bytes, bool hidden) {
  if (hidden || bytes.empty()) co_return;
  co_await term_print_bytes(caller.term(), bytes);
}

awaitable<void> display_screen_text(ScreenCaller& caller, std::string_view text,
                                    std::optional<fs::path> folder, bool pipe_codes,
                                    ScreenTrust trust) {
  DisplayRun run{caller, pipe_codes, trust, 0, {}};
  co_await play(run, text, std::move(folder), 0);
}

namespace {

// Shows one file; false when it is not there or cannot be read (the reason
// is in the log then), with nothing shown.
awaitable<bool> show_file(ScreenCaller& caller, fs::path path, ScreenTrust trust) {
  auto bytes = co_await read_screen(path);
  if (!bytes) co_return false;
  const std::string ext = lower_extension(path);
  const std::string text = decode_screen_bytes(*bytes);
  bytes.reset();

  Term& t = caller.term();
  const bool old_paging = t.paging;
  if (is_positioned(text) || ext == "ans") t.paging = false;
  t.abort = false;
  const bool old_keep = t.recolour_off;
  t.recolour_off = !t.recolour_screens;

  {
    const ScopeExit put_back([&t, old_keep] { t.recolour_off = old_keep; });
    co_await display_screen_text(caller, text, path.parent_path(), ext == "pip", trust);
  }
  t.paging = old_paging;
  co_await term_flush(t);
  co_return true;
}

}  // namespace

awaitable<void> show_screen_file(ScreenCaller& caller, fs::path path, ScreenTrust trust) {
  co_await show_file(caller, std::move(path), trust);
}

awaitable<bool> show_screen(ScreenCaller& caller, std::string name) {
  auto find = [settings = caller.settings_handle(), cols = caller.term().cols, name = std::move(name)] {
    return find_screen(*settings, name, cols);
  };
  auto path = co_await run_blocking(std::move(find));
  if (!path) co_return false;
  // A screen found but not read (gone meanwhile, or unreadable) counts as
  // none, so the caller's own text stands in for it.
  const bool shown = co_await show_file(caller, std::move(*path), ScreenTrust::Sysop);
  co_return shown;
}

}  // namespace kestrove
