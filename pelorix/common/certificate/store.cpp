/*
 * Builds a pool of root certificates from a base store, inline PEM text, files and folders. Update
 * assembles each new pool on the side and swaps it in only when every step has succeeded, so a
 * failed reload leaves the previous pool in use. New runs the first Update itself, and the
 * watcher, started in the kStart stage, runs it again when a watched path changes. update_mu_ lets
 * one rebuild run at a time, while access_ guards only the pointer that Pool hands out.
 */
#include "pelorix/common/certificate/store.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace pelorix::common::certificate {

namespace {

void FreeStore(X509_STORE* s) { X509_STORE_free(s); }
void FreeCert(X509* c) { X509_free(c); }

// Allocation can fail, in which case the shared pointer holds null; Update checks for that.
std::shared_ptr<X509_STORE> NewPool() {
  return std::shared_ptr<X509_STORE>(X509_STORE_new(), FreeStore);
}

// Adds every certificate of the PEM text; the number added.
int AddPem(X509_STORE* pool, std::string_view pem) {
  // The BIO reads the caller's memory without copying it, so the text has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  // The loop ends at the end of the text or at the first certificate that cannot be parsed;
  // anything after that point is not added.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(pool, cert) == 1) ++added;
    // The pool takes its own reference when it accepts a certificate, so ours is released whether
    // or not the call succeeded.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM data reads as an error
  return added;
}

kit::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kit::Fail(kit::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return kit::Fail(kit::Errorf("read {}: {}", path, std::strerror(errno)));
  return out.str();
}

bool IsSameDirSymlink(const std::string& dir, const std::string& name) {
  char target[4096];
  ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target);
  if (n < 0) return false;  // not a link, or its target cannot be read
  // readlink does not end the target with a null byte, so n gives its length. A target such as
  // "ca.pem" has no slash and lies in the same folder; "../ca.pem" or an absolute path counts as a
  // link elsewhere and is kept.
  return std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos;
}

// The folder's entries in name order, without links to other entries of the same folder.
kit::Result<std::vector<std::string>> ReadUniqueDirectoryEntries(const std::string& dir,
                                                                 bool* missing) {
  *missing = false;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    // errno is saved at once, because later calls may overwrite it. The missing flag lets Update
    // tell an absent folder from one it cannot open.
    int err = errno;
    *missing = err == ENOENT;
    return kit::Fail(kit::Errorf("open {}: {}", dir, std::strerror(err)));
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  // Certificate folders often hold hash-named links to their own files, and following those would
  // read the same certificate twice.
  std::erase_if(names, [&](const std::string& n) { return IsSameDirSymlink(dir, n); });
  return names;
}

}  // namespace

// The folder is read once per process, on first use, and later changes to it are not noticed. An
// unreadable folder yields an empty list, which is kept as well; a single unreadable file is
// skipped.
const std::vector<std::shared_ptr<X509>>& MozillaRoots() {
  static const std::vector<std::shared_ptr<X509>> roots = [] {
    std::vector<std::shared_ptr<X509>> out;
    bool missing = false;
    auto names = ReadUniqueDirectoryEntries(kMozillaRootsDir, &missing);
    if (!names) return out;
    for (const auto& name : *names) {
      auto text = ReadFile(std::string(kMozillaRootsDir) + "/" + name);
      if (!text) continue;
      BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
      if (!bio) continue;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The shared pointer takes over the reference from the PEM reader, so there is no
        // X509_free here as there is in AddPem.
        out.emplace_back(cert, FreeCert);
      }
      BIO_free(bio);
      ERR_clear_error();
    }
    return out;
  }();
  return roots;
}

size_t CertificateCount(X509_STORE* pool) {
  size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool);
  for (int i = 0; objects && i < sk_X509_OBJECT_num(objects); ++i) {
    // A pool can also hold revocation lists, which are not counted.
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

kit::Result<std::shared_ptr<Store>> Store::New(adapter::ContextPtr,
                                               log::ContextLoggerPtr logger,
                                               const option::CertificateOptions& options) {
  const std::string& name = options.store;
  if (!name.empty() && name != "system" && name != "mozilla" && name != "none") {
    return kit::Fail(kit::Error("unknown certificate store: " + name));
  }
  std::shared_ptr<Store> s(new Store());
  s->logger_ = std::move(logger);
  s->store_ = name.empty() ? "system" : name;
  for (size_t i = 0; i < options.certificate.size(); ++i) {
    // The newline keeps the BEGIN line of each entry at the start of a line, even when the entry
    // before it has no line end.
    if (i) s->certificate_ += "\n";
    s->certificate_ += options.certificate[i];
  }
  s->certificate_paths_.assign(options.certificate_path.begin(), options.certificate_path.end());
  s->certificate_directory_paths_.assign(options.certificate_directory_path.begin(),
                                         options.certificate_directory_path.end());
  std::vector<std::string> watch = s->certificate_paths_;
  watch.insert(watch.end(), s->certificate_directory_paths_.begin(),
               s->certificate_directory_paths_.end());
  if (!watch.empty()) {
    // The store owns the watcher and the watcher owns this callback. A shared pointer here would
    // form a cycle, and the destructor would never run.
    std::weak_ptr<Store> weak = s;
    auto watcher = Watcher::New(std::move(watch), [weak](const std::string&) {
      auto self = weak.lock();
      if (!self) return;
      if (auto st = self->Update(); !st) {
        self->logger_->Error(kit::Wrapf(st.error(), "reload certificates").Message());
      }
    });
    if (!watcher) return kit::Fail(watcher.error());
    s->watcher_ = std::move(*watcher);
  }
  // A store returned to the caller therefore already has a pool. The same errors that are only
  // logged during a reload make New fail.
  if (auto st = s->Update(); !st) {
    return kit::Fail(kit::Wrapf(st.error(), "initializing certificate store"));
  }
  return s;
}

Store::~Store() {
  if (watcher_) watcher_->Close();
}

kit::Status Store::Update() {
  // Without this lock a slow rebuild could finish after a newer one and put older certificates
  // back.
  std::lock_guard serial(update_mu_);
  auto pool = NewPool();
  if (!pool) return kit::Fail("cannot create a certificate pool");
  // "none" matches neither branch, so the pool starts empty and holds just the configured
  // certificates.
  if (store_ == "system") {
    if (X509_STORE_set_default_paths(pool.get()) != 1) {
      ERR_clear_error();
      return kit::Fail("cannot load the system's root certificates");
    }
  } else if (store_ == "mozilla") {
    for (const auto& cert : MozillaRoots()) X509_STORE_add_cert(pool.get(), cert.get());
    ERR_clear_error();
  }
  if (!certificate_.empty() && AddPem(pool.get(), certificate_) == 0) {
    return kit::Fail("invalid certificate PEM strings");
  }
  for (const auto& path : certificate_paths_) {
    KIT_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
    // A file named in the options must yield at least one certificate, whereas files found in a
    // folder may be unreadable or hold none.
    if (AddPem(pool.get(), text) == 0) {
      return kit::Fail(kit::Error("invalid certificate PEM file: " + path));
    }
  }
  std::optional<kit::Error> folder_error;
  for (const auto& dir : certificate_directory_paths_) {
    bool missing = false;
    auto names = ReadUniqueDirectoryEntries(dir, &missing);
    if (!names) {
      // A folder that does not exist is passed over. For other errors the first one is kept while
      // the remaining folders are still visited, and it then stops the swap below.
      if (!missing && !folder_error) {
        folder_error = kit::Wrapf(names.error(), "invalid certificate directory: {}", dir);
      }
      continue;
    }
    for (const auto& name : *names) {
      auto text = ReadFile(dir + "/" + name);
      if (text) AddPem(pool.get(), *text);
    }
  }
  if (folder_error) return kit::Fail(*folder_error);
  // The exclusive lock covers only the swap, so callers of Pool do not wait while files are being
  // read.
  std::unique_lock lock(access_);
  current_ = std::move(pool);
  return kit::Ok();
}

kit::Status Store::Start(adapter::StartStage stage) {
  // Other stages do nothing, and neither does a store without configured files or folders, since
  // New creates no watcher for it.
  if (stage != adapter::StartStage::kStart || !watcher_) return kit::Ok();
  return watcher_->Start();
}

kit::Status Store::Close() {
  if (watcher_) watcher_->Close();
  return kit::Ok();
}

std::shared_ptr<X509_STORE> Store::Pool() const {
  // The copied pointer keeps its pool alive across later updates. A caller that holds on to it
  // goes on using the old certificates until it asks again.
  std::shared_lock lock(access_);
  return current_;
}

}  // namespace pelorix::common::certificate
