/*
 * Reads the page's TLS certificate and key from the files the settings name: none when no
 * certificate is set, else both texts or an error naming the file that failed.
 */
#include "web/PageTls.h"

#include <fstream>
#include <sstream>

#include "SecretFile.h"

namespace orvane::daemon::web {
namespace {

Expected<std::string> readPemFile(const std::string& path, std::string_view what) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  // A file that cannot be opened fails `file`, and an empty one yields no text; both get the same
  // error.
  if (!file || content.str().empty())
    return Error(std::string(what) + " " + path + ": cannot read it");
  return content.str();
}

}  // namespace

Expected<std::optional<TlsFiles>> readTlsFiles(const WebSettings& settings) {
  if (settings.tlsCertificate.empty()) return std::optional<TlsFiles>();
  auto certificate = readPemFile(settings.tlsCertificate, "tls_certificate");
  if (!certificate) return certificate.error();
  auto key = readSecretFile(settings.tlsKey, "[web] tls_key");
  if (!key) return key.error();
  return std::optional<TlsFiles>(TlsFiles{std::move(*certificate), std::move(*key)});
}

}  // namespace orvane::daemon::web
