// The SSH host key: an Ed25519 key pair in OpenSSH's private-key file
// format (openssh-key-v1, not encrypted), made once and kept in the data
// folder.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"
#include "base/fsutil.hpp"
#include "net/ssh.hpp"
#include "base/safewrite.hpp"
#include "server/server.hpp"

namespace kestrove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr size_t kLineLength = 70;
// Far more than any Ed25519 key file; a bigger file is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict base64: the alphabet, padding only at the end.
std::optional<std::string> unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int d;
      if (c >= 'A' && c <= 'Z') d = c - 'A';
      else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
      else if (c >= '0' && c <= '9') d = c - '0' + 52;
      else if (c == '+') d = 62;
      else if (c == '/') d = 63;
      else if (c == '=' && i + 4 == in.size() && j >= 2) d = 0, ++pad;
      else return std::nullopt;
      if (pad > 0 && c != '=') return std::nullopt;
      v = v << 6 | uint32_t(d);
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 255);
    if (pad < 1) out += char(v & 255);
  }
  return out;
}

void put_u32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char((v >> 16) & 255);
  out += char((v >> 8) & 255);
  out += char(v & 255);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  out += s;
}

std::string_view bytes_of(const std::array<uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

// Reads the fields of the binary key structure; any overrun is damage.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  uint32_t u32() {
    need(4);
    uint32_t v = uint32_t(uint8_t(data_[0])) << 24 | uint32_t(uint8_t(data_[1])) << 16 |
                 uint32_t(uint8_t(data_[2])) << 8 | uint8_t(data_[3]);
    data_.remove_prefix(4);
    return v;
  }
  std::string_view string() {
    uint32_t n = u32();
    need(n);
    std::string_view s = data_.substr(0, n);
    data_.remove_prefix(n);
    return s;
  }
  std::string_view rest() const { return data_; }
  bool empty() const { return data_.empty(); }

 private:
  void need(size_t n) {
    if (data_.size() < n) throw Error("damaged OpenSSH private key (it ends too early)");
  }
  std::string_view data_;
};

std::array<uint8_t, 32> to_array(std::string_view s) {
  std::array<uint8_t, 32> a{};
  std::memcpy(a.data(), s.data(), a.size());
  return a;
}

// The public half that belongs to a seed.
std::array<uint8_t, 32> public_of_seed(const std::array<uint8_t, 32>& seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!pkey) throw Error("Ed25519 key could not be made");
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  int ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != pub.size()) throw Error("Ed25519 key could not be made");
  return pub;
}

// A file we hold a secret in: wiped before it is let go.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Writes a new owner-only file whole under a temporary name and links it
// into place; an existing file at the path is never replaced. 0 or errno.
int write_private_file(const fs::path& file, std::string_view bytes) {
  std::string tmpl = file.string() + ".new-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // made 0600, exclusively
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, 0600) != 0) err = errno;
  size_t done = 0;
  while (!err && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += size_t(n);
    }
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::link(tmpl.c_str(), file.c_str()) != 0) err = errno;
  ::unlink(tmpl.c_str());
  if (!err) {
    int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return err;
}

// The whole file, or none when it does not exist. Other failures throw.
std::optional<std::string> read_key_file(const fs::path& file) {
  std::string out;
  if (int err = read_file_into(file, out, kMaxFileBytes)) {
    OPENSSL_cleanse(out.data(), out.size());
    if (err == ENOENT) return std::nullopt;
    if (err == EFBIG) throw Error("not an OpenSSH private key (the file is too big)");
    throw Error(system_error_text(err));
  }
  return out;
}

}  // namespace

SshHostKey::SshHostKey(const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 32>& public_key)
    : seed_(seed), public_(public_key) {}
SshHostKey::SshHostKey(const SshHostKey&) = default;
SshHostKey& SshHostKey::operator=(const SshHostKey&) = default;
SshHostKey::~SshHostKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::string SshHostKey::public_line() const {
  std::string blob;
  put_string(blob, kKeyType);
  put_string(blob, bytes_of(public_));
  return std::string(kKeyType) + " " + base64(blob);
}

std::string SshHostKey::fingerprint() const {
  std::string blob;
  put_string(blob, kKeyType);
  put_string(blob, bytes_of(public_));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b = base64({reinterpret_cast<const char*>(digest), len});
  while (!b.empty() && b.back() == '=') b.pop_back();
  return "SHA256:" + b;
}

SshHostKey ssh_host_key_generate() {
  std::array<uint8_t, 32> seed{};
  if (RAND_priv_bytes(seed.data(), int(seed.size())) != 1)
    throw Error("the secure random source failed");
  SshHostKey key(seed, public_of_seed(seed));
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::string ssh_host_key_encode(const SshHostKey& key) {
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
    throw Error("the secure random source failed");
  SecretText priv;
  put_u32(priv.text, check);
  put_u32(priv.text, check);
  put_string(priv.text, kKeyType);
  put_string(priv.text, bytes_of(key.public_key()));
  put_string(priv.text, std::string(bytes_of(key.seed())) + std::string(bytes_of(key.public_key())));
  put_string(priv.text, "");  // no comment
  for (char pad = 1; priv.text.size() % 8 != 0; ++pad) priv.text += pad;

  std::string pub;
  put_string(pub, kKeyType);
  put_string(pub, bytes_of(key.public_key()));

  SecretText whole;
  whole.text += kMagic;
  put_string(whole.text, "none");  // cipher
  put_string(whole.text, "none");  // key derivation
  put_string(whole.text, "");      // its options
  put_u32(whole.text, 1);
  put_string(whole.text, pub);
  put_string(whole.text, priv.text);

  SecretText b64{base64(whole.text)};
  std::string out;
  out.reserve(b64.text.size() + b64.text.size() / kLineLength + 80);
  out += kBegin;
  out += '\n';
  for (size_t i = 0; i < b64.text.size(); i += kLineLength) {
    out.append(b64.text, i, kLineLength);
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  return out;
}

SshHostKey ssh_host_key_decode(std::string_view text) {
  // Lines, with CR LF taken as LF and spaces around each line ignored.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) lines.push_back(line);
  }
  size_t begin = 0;
  while (begin < lines.size() && lines[begin] != kBegin) ++begin;
  if (begin == lines.size())
    throw Error("not an OpenSSH private key (no \"" + std::string(kBegin) + "\" line)");
  size_t end = begin + 1;
  while (end < lines.size() && lines[end] != kEnd) ++end;
  if (end == lines.size())
    throw Error("damaged OpenSSH private key (no \"" + std::string(kEnd) + "\" line)");
  SecretText joined;
  for (size_t i = begin + 1; i < end; ++i) joined.text += lines[i];
  std::optional<std::string> raw = unbase64(joined.text);
  if (!raw) throw Error("damaged OpenSSH private key (bad base64)");
  SecretText binary{std::move(*raw)};

  std::string_view data = binary.text;
  if (data.substr(0, kMagic.size()) != kMagic)
    throw Error("not an OpenSSH private key (no openssh-key-v1 header)");
  Reader r(data.substr(kMagic.size()));
  std::string_view cipher = r.string();
  std::string_view kdf = r.string();
  r.string();  // kdf options
  if (cipher != "none" || kdf != "none")
    throw Error("the host key is protected by a passphrase; it must not be");
  uint32_t count = r.u32();
  if (count != 1) throw Error("the key file holds " + std::to_string(count) + " keys; it must hold one");
  Reader pub(r.string());
  if (pub.string() != kKeyType) throw Error("the host key is not an Ed25519 key");
  std::string_view pub_key = pub.string();
  Reader priv(r.string());
  if (!r.empty()) throw Error("damaged OpenSSH private key (bytes after the key)");
  uint32_t check1 = priv.u32();
  uint32_t check2 = priv.u32();
  if (check1 != check2) throw Error("damaged OpenSSH private key (check numbers differ)");
  if (priv.string() != kKeyType) throw Error("the host key is not an Ed25519 key");
  std::string_view pub2 = priv.string();
  std::string_view secret = priv.string();
  priv.string();  // comment
  std::string_view pad = priv.rest();
  for (size_t i = 0; i < pad.size(); ++i)
    if (uint8_t(pad[i]) != i + 1 || pad.size() >= 8)
      throw Error("damaged OpenSSH private key (bad padding)");
  if (pub_key.size() != 32 || pub2 != pub_key || secret.size() != 64 || secret.substr(32) != pub_key)
    throw Error("damaged OpenSSH private key (the halves do not match)");
  std::array<uint8_t, 32> seed = to_array(secret.substr(0, 32));
  std::array<uint8_t, 32> pk = to_array(pub_key);
  bool matches = public_of_seed(seed) == pk;
  SshHostKey key(seed, pk);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!matches) throw Error("damaged OpenSSH private key (the public key does not belong to it)");
  return key;
}

SshHostKey load_host_key_file(const fs::path& file) {
  std::optional<std::string> text =
      with_context("reading " + file.string(), [&] { return read_key_file(file); });
  if (text) {
    SecretText held{std::move(*text)};
    return with_context("reading " + file.string(), [&] { return ssh_host_key_decode(held.text); });
  }
  SshHostKey key = ssh_host_key_generate();
  SecretText encoded{ssh_host_key_encode(key)};
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  int err = write_private_file(file, encoded.text);
  if (err == EEXIST) {
    // Another start made one meanwhile: that one is the key.
    return load_host_key_file(file);
  }
  if (err) throw Error(system_error_text(err)).with("writing " + file.string());
  return key;
}

SshHostKey load_host_key(Server& server) {
  fs::path folder = data_dir(*current_config(server));
  return load_host_key_file(folder / std::string(kSshHostKeyFile));
}

}  // namespace kestrove
