#include "ftn/settings.hpp"

#include <array>

#include <tomledit/record.hpp>

#include "ftn/error.hpp"
#include "ftn/fileio.hpp"
#include "ftn/links.hpp"

namespace ftn {
namespace te = tomledit;

namespace {

constexpr std::array<std::string_view, 5> kFlavourNames = {"normal", "crash", "direct", "hold",
                                                           "immediate"};
constexpr std::array<std::string_view, 2> kArchiveNames = {"none", "zip"};

// An address written as a string in its text form, parsed without a default.
struct AddressReader {
  FtnAddress operator()(const te::Value& v) const {
    const auto* s = v.node().as_string();
    if (!s) v.invalid_type("a string");
    try {
      return parse_ftn_address(s->get());
    } catch (const FtnError& e) {
      v.fail(e.what());
    }
  }
  std::string write(const FtnAddress& a) const { return te::toml_string(format_ftn_address(a)); }
};

// A folder or file path, kept as written.
struct FsPathReader {
  std::filesystem::path operator()(const te::Value& v) const {
    return std::filesystem::path(te::path(v));
  }
  std::string write(const std::filesystem::path& p) const { return te::toml_string(p.string()); }
};

constexpr AddressReader address{};
constexpr FsPathReader fs_path{};

const te::Enumeration<Flavour>& flavour_reader() {
  static const te::Enumeration<Flavour> e = {{"normal", Flavour::Normal},
                                             {"crash", Flavour::Crash},
                                             {"direct", Flavour::Direct},
                                             {"hold", Flavour::Hold},
                                             {"immediate", Flavour::Immediate}};
  return e;
}

const te::Enumeration<Archive>& archive_reader() {
  static const te::Enumeration<Archive> e = {{"none", Archive::None}, {"zip", Archive::Zip}};
  return e;
}

// Keys in the order of the record, which is the order of the array form.
const te::Record<NetworkConfig>& network_record() {
  static const te::Record<NetworkConfig> r =
      te::Record<NetworkConfig>("NetworkConfig")
          .required("name", &NetworkConfig::name, te::text)
          .required("address", &NetworkConfig::address, address)
          .field("akas", &NetworkConfig::akas, te::list_of(address))
          .field("zones", &NetworkConfig::zones, te::list_of(te::u16))
          .field("origin", &NetworkConfig::origin, te::optional_of(te::text));
  return r;
}

const te::Record<LinkConfig>& link_record() {
  static const te::Record<LinkConfig> r =
      te::Record<LinkConfig>("LinkConfig")
          .required("network", &LinkConfig::network, te::text)
          .required("address", &LinkConfig::address, address)
          .field("host", &LinkConfig::host, te::optional_of(te::text))
          .field("session_password", &LinkConfig::session_password, te::optional_of(te::text))
          .field("packet_password", &LinkConfig::packet_password, te::optional_of(te::text))
          .field("archive", &LinkConfig::archive, archive_reader())
          .field("flavour", &LinkConfig::flavour, flavour_reader())
          .field("areas", &LinkConfig::areas, te::text_list)
          .field("poll", &LinkConfig::poll, te::boolean)
          .field("route_netmail", &LinkConfig::route_netmail, te::boolean)
          .field("allow_plain", &LinkConfig::allow_plain, te::boolean)
          .field("auto_add_areas", &LinkConfig::auto_add_areas, te::boolean);
  return r;
}

const te::Record<FtnConfig>& ftn_record() {
  static const te::Record<FtnConfig> r =
      te::Record<FtnConfig>("FtnConfig")
          .required("system_name", &FtnConfig::system_name, te::text)
          .required("sysop", &FtnConfig::sysop, te::text)
          .field("location", &FtnConfig::location, te::text)
          .field("nodelist_flags", &FtnConfig::nodelist_flags, te::text)
          .required("inbound", &FtnConfig::inbound, fs_path)
          .required("secure_inbound", &FtnConfig::secure_inbound, fs_path)
          .required("outbound", &FtnConfig::outbound, fs_path)
          .required("temp", &FtnConfig::temp, fs_path)
          .field("bad_dir", &FtnConfig::bad_dir, te::optional_of(fs_path))
          .field("bad_area_file", &FtnConfig::bad_area_file, te::optional_of(fs_path))
          .required("origin", &FtnConfig::origin, te::text)
          .field("listen", &FtnConfig::listen, te::text)
          .field("poll_interval_mins", &FtnConfig::poll_interval_mins, te::u64)
          .field("packet_size_kb", &FtnConfig::packet_size_kb, te::u64)
          .field("bundle_size_kb", &FtnConfig::bundle_size_kb, te::u64)
          .field("timeout_secs", &FtnConfig::timeout_secs, te::u64)
          .field("non_secure_file_limit_kb", &FtnConfig::non_secure_file_limit_kb, te::u64)
          .field("non_secure_session_limit_kb", &FtnConfig::non_secure_session_limit_kb, te::u64)
          .field("inbound_free_floor_mb", &FtnConfig::inbound_free_floor_mb, te::u64)
          .field("allow_plain_auth", &FtnConfig::allow_plain_auth, te::boolean)
          .field("offer_cram_md5", &FtnConfig::offer_cram_md5, te::boolean)
          .field("secure_echomail", &FtnConfig::secure_echomail, te::boolean)
          .field("default_zone", &FtnConfig::default_zone, te::optional_of(te::u16))
          .field("max_message_age_days", &FtnConfig::max_message_age_days, te::u32)
          .field("sysop_aliases", &FtnConfig::sysop_aliases, te::text_list)
          .field("network", &FtnConfig::network, te::record_list(network_record()))
          .alias("networks")
          .field("link", &FtnConfig::link, te::record_list(link_record()))
          .alias("links");
  return r;
}

}  // namespace

std::optional<Flavour> flavour_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFlavourNames.size(); ++i) {
    if (name == kFlavourNames[i]) return static_cast<Flavour>(i);
  }
  return std::nullopt;
}

std::string_view flavour_name(Flavour f) noexcept {
  return kFlavourNames[static_cast<std::size_t>(f) % kFlavourNames.size()];
}

std::optional<Archive> archive_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kArchiveNames.size(); ++i) {
    if (name == kArchiveNames[i]) return static_cast<Archive>(i);
  }
  return std::nullopt;
}

std::string_view archive_name(Archive a) noexcept {
  return kArchiveNames[static_cast<std::size_t>(a) % kArchiveNames.size()];
}

FtnConfig ftn_config_deserialize(const toml::table& doc, std::string_view source) {
  try {
    return ftn_record().read_root(doc);
  } catch (const te::RecordError& e) {
    throw te::DocumentError(te::located_message(e, source));
  }
}

FtnConfig ftn_config_parse(std::string_view text) {
  const toml::table doc = te::parse_text(text);
  return ftn_config_deserialize(doc, text);
}

std::filesystem::path resolve_settings_path(const std::filesystem::path& base,
                                            const std::filesystem::path& written) {
  std::string t = written.string();
  if (t.empty()) return base;
  const bool drive = t.size() >= 2 && t[1] == ':' &&
                     ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z'));
  if (drive) return written;
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  if (t.front() == '/') return std::filesystem::path(t);
  return base / t;
}

std::optional<FtnConfig> check_ftn_config(const std::filesystem::path& bbs_folder) {
  const std::filesystem::path file = bbs_folder / "ftn.toml";
  std::string text;
  try {
    auto bytes = te::read_settings_bytes(file.c_str());
    if (!bytes) return std::nullopt;
    text = std::move(*bytes);
  } catch (const te::SettingsFileError& e) {
    throw FtnSettingsError("reading " + file.string() + ": " + e.what());
  }
  if (!te::is_utf8(text)) {
    throw FtnSettingsError("reading " + file.string() + ": " + std::string(te::kNotUtf8));
  }
  FtnConfig cfg;
  try {
    cfg = ftn_config_parse(text);
  } catch (const te::DocumentError& e) {
    throw FtnSettingsError(std::string("ftn.toml: ") + e.what());
  }
  for (auto* p : {&cfg.inbound, &cfg.secure_inbound, &cfg.outbound, &cfg.temp}) {
    *p = resolve_settings_path(bbs_folder, *p);
  }
  for (auto* p : {&cfg.bad_dir, &cfg.bad_area_file}) {
    if (*p) **p = resolve_settings_path(bbs_folder, **p);
  }
  for (const auto* dir : {&cfg.inbound, &cfg.secure_inbound, &cfg.outbound, &cfg.temp}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) throw FtnSettingsError("creating " + dir->string() + ": " + ec.message());
  }
  try {
    ftn_config_check(cfg);
  } catch (const FtnError& e) {
    throw FtnSettingsError(std::string("ftn.toml: ") + e.what());
  }
  return cfg;
}

}  // namespace ftn
