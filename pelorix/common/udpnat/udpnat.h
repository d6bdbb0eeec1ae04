// The UDP flow table of the inbounds that read single datagrams from one socket ("direct",
// "tproxy"): datagrams become per-client packet flows, each with an idle timeout, at most a
// given number at once (the least recently used one makes room).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "kit/async/runtime.h"
#include "kit/net/conn.h"
#include "pelorix/adapter/adapter.h"

namespace pelorix::common::udpnat {

using adapter::ContextPtr;
using kit::net::Socksaddr;

// Sends a flow's replies to its client.
class Writer {
 public:
  virtual ~Writer() = default;
  // `from` is the address the reply says it comes from.
  virtual kit::Status WritePacket(std::span<const std::byte> data, const Socksaddr& from) = 0;
  // Runs once when the flow ends.
  virtual void Close() {}
};
using WriterPtr = std::shared_ptr<Writer>;

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves a new flow to its end: reading it yields the client's datagrams (from
  // `destination`); writing it replies through the flow's writer. Called on the thread that
  // read the first datagram; the task it returns runs on the flow table's loop, and the flow
  // (with its entry) is closed once it is over.
  virtual kit::async::Task<kit::Error> ServePacketConnection(ContextPtr ctx,
                                                             kit::net::PacketConnPtr conn,
                                                             Socksaddr source,
                                                             Socksaddr destination) = 0;
};

struct Prepared {
  bool accept = false;
  ContextPtr ctx;
  WriterPtr writer;
};
// Asked for the first datagram of a new flow.
using PrepareFunc = std::function<Prepared(const Socksaddr& source, const Socksaddr& destination)>;

class Service {
 public:
  // `per_destination`: flows are keyed by source and destination (else by source alone).
  Service(kit::async::Executor loop, Handler* handler, PrepareFunc prepare,
          std::chrono::nanoseconds timeout, bool per_destination, size_t max_flows = 1024);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Hands one datagram to its flow, making the flow when it is new. Any thread.
  void NewPacket(std::span<const std::byte> data, const Socksaddr& source,
                 const Socksaddr& destination);
  // Ends every flow.
  void Close();
  size_t Size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorix::common::udpnat
