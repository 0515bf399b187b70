// Avatars: a user's 10 x 6 picture of CP437 characters in PC colours, kept
// base64-encoded in the key-value store, chosen from the collection files
// (*.bin) the sysop puts in the "avatars" folders, drawn beside message
// headers and on the caller's own avatar screen.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {

struct Session;
struct Term;
struct Config;
class Db;

// 6 rows of 10 cells, top row first; each cell a CP437 character byte and a
// PC text-mode attribute byte (bits 0-2 foreground, 3 bright, 4-6
// background; blink unused). Cell (r, c) starts at byte (r * 10 + c) * 2.
using Avatar = std::array<uint8_t, 120>;

struct AvatarCollection {
  std::string name;  // the file name without its extension
  std::vector<Avatar> avatars;
};

// Standard base64 (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);
// The bytes of standard base64; CR, LF, space and "=" are skipped anywhere;
// any other character outside the alphabet gives none.
std::optional<std::string> base64_decode(std::string_view text);

// The avatar other callers are shown for a user: none for user 0, when the
// user switched it off, or when the stored text is no avatar. Never fails.
std::optional<Avatar> avatar_load(const Db& db, int64_t user);
// Stores the avatar ("avatar:" + number), or the empty text for none. The
// off switch is left as it is.
void avatar_save(const Db& db, int64_t user, const std::optional<Avatar>& avatar);

// The avatars of one collection file's bytes: 120-byte pieces before an
// optional SAUCE record (with its comment block) and Ctrl-Z.
std::vector<Avatar> avatars_from_file_bytes(std::string_view bytes);
// The collections of the "avatars" folders under the screens folder, then
// the text folder (a name the screens folder has taken is skipped there).
// Never fails: what cannot be read is left out.
std::vector<AvatarCollection> avatar_library_load(const Config& c);

// One row (0-5) of an avatar, cell by cell in its colours.
boost::asio::awaitable<void> avatar_draw_row(Term& t, const Avatar& a, int row);
// Avatars side by side with their numbers (first + 1, ...) centred below.
boost::asio::awaitable<void> avatar_draw(Term& t, const std::vector<Avatar>& avatars, size_t first);
// The avatar at the right edge of the six lines just printed; nothing on a
// terminal without ANSI or narrower than 60 columns.
boost::asio::awaitable<void> avatar_draw_beside(Term& t, const Avatar& a);

// The caller's own avatar screen: show it, choose one from the collections,
// remove it, switch it off or on.
boost::asio::awaitable<void> avatar_menu(Session& s);
// The same screen under the name the menus and the dispatcher use.
boost::asio::awaitable<void> avatar_settings(Session& s);

}  // namespace kestrove
