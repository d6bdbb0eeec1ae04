// The certificate store of an instance: the roots its TLS clients trust. A base set chosen by
// name ("system", "mozilla" or "none") plus certificates added inline, as files and as whole
// folders; listed files and folders are watched and the pool rebuilt when they change.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pelorix/adapter/store.h"

typedef struct x509_st X509;
#include "pelorix/common/certificate/watcher.h"
#include "pelorix/log/log.h"
#include "pelorix/option/options.h"

namespace pelorix::common::certificate {

// The folder the "mozilla" base set is read from (the Mozilla-included roots as the system
// distributes them).
inline constexpr const char* kMozillaRootsDir = "/usr/share/ca-certificates/mozilla";

// The "mozilla" roots, read once per process (empty when the folder is missing).
const std::vector<std::shared_ptr<X509>>& MozillaRoots();

// The number of certificates a pool holds (lookups of the system's folders not counted).
size_t CertificateCount(X509_STORE* pool);

class Store final : public adapter::CertificateStore {
 public:
  static kit::Result<std::shared_ptr<Store>> New(adapter::ContextPtr ctx,
                                                 log::ContextLoggerPtr logger,
                                                 const option::CertificateOptions& options);
  ~Store() override;

  std::string Name() const override { return "certificate"; }
  kit::Status Start(adapter::StartStage stage) override;
  kit::Status Close() override;
  std::shared_ptr<X509_STORE> Pool() const override;

 private:
  Store() = default;
  // Builds a new pool from the base set and every addition; publishes it only when all went
  // well.
  kit::Status Update();

  log::ContextLoggerPtr logger_;
  std::string store_;
  std::string certificate_;
  std::vector<std::string> certificate_paths_;
  std::vector<std::string> certificate_directory_paths_;
  std::unique_ptr<Watcher> watcher_;
  std::mutex update_mu_;
  mutable std::shared_mutex access_;
  std::shared_ptr<X509_STORE> current_;
};

}  // namespace pelorix::common::certificate
