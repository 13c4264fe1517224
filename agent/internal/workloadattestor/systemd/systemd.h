// Describes a caller by the systemd unit its process belongs to, asked of
// systemd over the system D-Bus: the unit's name, unit file, control group
// and invocation identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agent/internal/workloadattestor/attestor.h"
#include "common/xlog/logger.h"

namespace kelto::systemd {

// A property value as read off the bus.
struct Variant {
  std::string signature;  // "s", "ay", "o", ...
  std::string str;        // the string, or the bytes of "ay"
  std::string text;       // the value in GVariant text form (other types)
};

class DbusObject {
 public:
  virtual ~DbusObject() = default;
  // Calls a method taking one uint32 and answering one object path.
  virtual xerrors::Error CallUint32ForPath(const xcontext::Context& ctx, const std::string& method, uint32_t arg,
                                           std::string* path) = 0;
  // "interface.Property" through the standard properties interface.
  virtual xerrors::Error GetProperty(const std::string& name, Variant* out) = 0;
};

// What the attestor needs of a connection. Safe for concurrent use: calls
// on one connection are serialised inside it.
class DbusConn {
 public:
  virtual ~DbusConn() = default;
  virtual xerrors::Error Close() = 0;
  virtual bool Connected() = 0;
  virtual std::unique_ptr<DbusObject> Object(const std::string& dest, const std::string& path) = 0;
};

struct Hooks {
  std::function<xerrors::Error(std::shared_ptr<DbusConn>* out)> newConn;
};

// Connects to the bus at a D-Bus address ("unix:path=...").
Hooks AddressHooks(const std::string& address);

struct Config {
  xlog::ContextLogger Log;
  // How the bus is reached; empty: the system bus.
  Hooks Bus;
};

class Attestor final : public workloadattestor::WorkloadAttestor {
 public:
  // Opens nothing until the first call, so creating cannot fail; ctx is not
  // used.
  static xerrors::Error Create(const xcontext::Context& ctx, Config cfg, std::unique_ptr<Attestor>* out);

  std::string Name() const override { return "systemd"; }
  xerrors::Error Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) override;
  xerrors::Error Close();

 private:
  Attestor(xlog::ContextLogger log, Hooks hooks) : log_(std::move(log)), hooks_(std::move(hooks)) {}

  xerrors::Error getConn(const xcontext::Context& ctx, std::shared_ptr<DbusConn>* out);
  void invalidateConnIfDead(const xcontext::Context& ctx, const std::shared_ptr<DbusConn>& conn);

  xlog::ContextLogger log_;
  Hooks hooks_;
  std::shared_mutex dbus_mu_;
  std::shared_ptr<DbusConn> conn_;
};

}  // namespace kelto::systemd
