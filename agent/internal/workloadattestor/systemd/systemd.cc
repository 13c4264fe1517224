/*
 * Turns a pid into attributes of the systemd unit that owns it. Attest takes a connection from
 * getConn, asks the manager for the unit's object path, then reads the unit's properties through
 * GetProperty and variantToString. The attestor keeps one connection under dbus_mu_, dials when it
 * is missing or no longer connected, and drops it when a lookup fails on a dead bus. Inside a
 * connection a second mutex serialises the sd-bus calls. Connect loads libsystemd before the
 * function table is used, since Lib aborts the process if loading fails.
 */
#include "agent/internal/workloadattestor/systemd/systemd.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <mutex>

#include "agent/internal/attributes/attributes.h"
#include "agent/internal/workloadattestor/systemd/sdbuslib.h"

namespace kelto::systemd {
namespace {

using xerrors::Code;

constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kUnitPrefix[] = "/org/freedesktop/systemd1/unit/";

// Prefers the D-Bus error's message and falls back to its name; without a set error, r is a
// negative errno, so -r goes to strerror. isUnknownPropertyError later searches this text.
std::string ErrText(int r, const sd_bus_error* e) {
  if (e && sdbuslib::Lib().sd_bus_error_is_set(e)) {
    return e->message ? std::string(e->message) : std::string(e->name);
  }
  return strerror(-r);
}

// The GVariant text form of simple values; containers only by signature.
std::string VariantText(sd_bus_message* m, char type, const std::string& sig) {
  // sd_bus_message_read_basic writes through a void pointer in the width that belongs to type, so
  // the member read afterwards has to match. Booleans arrive as int, and s points into the
  // message, so it must be copied before the message is released.
  union {
    uint8_t y;
    int b;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
    const char* s;
  } v{};
  if (sdbuslib::Lib().sd_bus_message_read_basic(m, type, &v) < 0) return "@" + sig + " <unreadable>";
  switch (type) {
    case 'o':
      return std::string("objectpath '") + v.s + "'";
    case 'g':
      return std::string("signature '") + v.s + "'";
    case 'b':
      return v.b ? "true" : "false";
    case 'y': {
      char buf[16];
      snprintf(buf, sizeof buf, "byte 0x%02x", v.y);
      return buf;
    }
    case 'n':
      return "int16 " + std::to_string(v.n);
    case 'q':
      return "uint16 " + std::to_string(v.q);
    case 'i':
      return std::to_string(v.i);
    case 'u':
      return "uint32 " + std::to_string(v.u);
    case 'x':
      return "int64 " + std::to_string(v.x);
    case 't':
      return "uint64 " + std::to_string(v.t);
    case 'd':
      return std::to_string(v.d);
    default:
      return "@" + sig + " <unreadable>";
  }
}

class SdBusConn;

class SdBusObject final : public DbusObject {
 public:
  SdBusObject(std::shared_ptr<SdBusConn> conn, std::string dest, std::string path)
      : conn_(std::move(conn)), dest_(std::move(dest)), path_(std::move(path)) {}
  xerrors::Error CallUint32ForPath(const xcontext::Context& ctx, const std::string& method, uint32_t arg,
                                   std::string* path) override;
  xerrors::Error GetProperty(const std::string& name, Variant* out) override;

 private:
  std::shared_ptr<SdBusConn> conn_;
  std::string dest_, path_;
};

class SdBusConn final : public DbusConn, public std::enable_shared_from_this<SdBusConn> {
 public:
  explicit SdBusConn(sd_bus* bus) : bus_(bus) {}
  // Takes no lock: the last reference is gone, so no object can still be inside Locked.
  ~SdBusConn() override { sdbuslib::Lib().sd_bus_flush_close_unref(bus_); }

  // Disconnects but leaves bus_ allocated until the destructor, so callers that still hold this
  // connection get errors from later calls, not a dangling handle.
  xerrors::Error Close() override {
    std::lock_guard lk(mu_);
    sdbuslib::Lib().sd_bus_close(bus_);
    return {};
  }

  bool Connected() override {
    std::lock_guard lk(mu_);
    // Pick up a hang-up that arrived since the last call.
    while (sdbuslib::Lib().sd_bus_process(bus_, nullptr) > 0) {
    }
    return sdbuslib::Lib().sd_bus_is_open(bus_) > 0;
  }

  std::unique_ptr<DbusObject> Object(const std::string& dest, const std::string& path) override {
    return std::make_unique<SdBusObject>(shared_from_this(), dest, path);
  }

  // One call at a time: an sd-bus connection is not safe for concurrent use.
  template <class F>
  auto Locked(F&& f) {
    std::lock_guard lk(mu_);
    return f(bus_);
  }

 private:
  std::mutex mu_;
  sd_bus* bus_;
};

xerrors::Error SdBusObject::CallUint32ForPath(const xcontext::Context& ctx, const std::string& method, uint32_t arg,
                                              std::string* path) {
  if (auto err = ctx.Err()) return err;
  const size_t dot = method.rfind('.');
  const std::string iface = method.substr(0, dot), member = method.substr(dot + 1);
  uint64_t timeout_us = 0;  // sd-bus's default
  if (auto time_left = xcontext::TimeLeft(ctx)) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*time_left);
    // Rounds an elapsed or sub-microsecond remainder up to 1, because 0 would select the default
    // timeout instead of a nearly immediate one. With 1.5 ms left the value is 1500.
    timeout_us = static_cast<uint64_t>(std::max<int64_t>(left.count(), 1));
  }
  return conn_->Locked([&](sd_bus* bus) -> xerrors::Error {
    sd_bus_message* req = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sdbuslib::Lib().sd_bus_message_new_method_call(bus, &req, dest_.c_str(), path_.c_str(), iface.c_str(),
                                                           member.c_str());
    if (r >= 0) r = sdbuslib::Lib().sd_bus_message_append(req, "u", arg);
    if (r >= 0) r = sdbuslib::Lib().sd_bus_call(bus, req, timeout_us, &e, &reply);
    xerrors::Error err;
    if (r < 0) {
      err = xerrors::New(ErrText(r, &e));
    } else {
      const char* p = nullptr;
      if (sdbuslib::Lib().sd_bus_message_read(reply, "o", &p) < 0)
        err = xerrors::New("reply is not an object path");
      else
        *path = p;
    }
    // Reached on success and failure alike; req and reply may still be null, which
    // sd_bus_message_unref accepts.
    sdbuslib::Lib().sd_bus_error_free(&e);
    sdbuslib::Lib().sd_bus_message_unref(req);
    sdbuslib::Lib().sd_bus_message_unref(reply);
    return err;
  });
}

// Calls Get on the properties interface and opens the variant in the reply. Strings and byte
// arrays are copied to out->str, other types go to out->text, which variantToString quotes in its
// error. No context is passed, so sd-bus's default timeout applies.
xerrors::Error SdBusObject::GetProperty(const std::string& name, Variant* out) {
  const size_t dot = name.rfind('.');
  const std::string iface = name.substr(0, dot), prop = name.substr(dot + 1);
  return conn_->Locked([&](sd_bus* bus) -> xerrors::Error {
    sd_bus_message* reply = nullptr;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sdbuslib::Lib().sd_bus_call_method(bus, dest_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties",
                                               "Get", &e, &reply, "ss", iface.c_str(), prop.c_str());
    xerrors::Error err;
    if (r < 0) {
      err = xerrors::New(ErrText(r, &e));
    } else {
      char type = 0;
      const char* contents = nullptr;
      r = sdbuslib::Lib().sd_bus_message_peek_type(reply, &type, &contents);
      if (r < 0 || type != 'v' || sdbuslib::Lib().sd_bus_message_enter_container(reply, 'v', contents) < 0) {
        err = xerrors::New("reply is not a variant");
      } else {
        out->signature = contents;
        if (out->signature == "s") {
          const char* s = nullptr;
          if (sdbuslib::Lib().sd_bus_message_read(reply, "s", &s) < 0)
            err = xerrors::New("cannot read string");
          else
            out->str = s;
        } else if (out->signature == "ay") {
          const void* p = nullptr;
          size_t n = 0;
          if (sdbuslib::Lib().sd_bus_message_read_array(reply, 'y', &p, &n) < 0)
            err = xerrors::New("cannot read bytes");
          else
            out->str.assign(static_cast<const char*>(p), n);
        } else if (out->signature.size() == 1) {
          out->text = VariantText(reply, out->signature[0], out->signature);
        } else {
          out->text = "@" + out->signature + " <container>";
        }
      }
    }
    sdbuslib::Lib().sd_bus_error_free(&e);
    sdbuslib::Lib().sd_bus_message_unref(reply);
    return err;
  });
}

xerrors::Error Connect(const std::string& address, std::shared_ptr<DbusConn>* out) {
  if (auto err = sdbuslib::Load()) return xerrors::Wrap(err, "connect to system bus");
  sd_bus* bus = nullptr;
  int r;
  if (address.empty()) {
    r = sdbuslib::Lib().sd_bus_open_system(&bus);
  } else {
    r = sdbuslib::Lib().sd_bus_new(&bus);
    if (r >= 0) r = sdbuslib::Lib().sd_bus_set_address(bus, address.c_str());
    // Marks the peer as a message bus, so that sd_bus_start performs the Hello exchange a bus
    // daemon requires; address and mode must be set before starting.
    if (r >= 0) r = sdbuslib::Lib().sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sdbuslib::Lib().sd_bus_start(bus);
  }
  if (r < 0) {
    sdbuslib::Lib().sd_bus_unref(bus);
    return xerrors::Wrap(xerrors::New(strerror(-r)), "connect to system bus");
  }
  *out = std::make_shared<SdBusConn>(bus);
  return {};
}

// Accepts two types: "s" is copied, and "ay" becomes lowercase hex, two digits per byte, so an
// empty array gives an empty string. Anything else is an internal error quoting v.text.
xerrors::Error variantToString(const std::string& property, const Variant& v, std::string* out) {
  out->clear();
  if (v.signature == "ay") {
    static constexpr char kHex[] = "0123456789abcdef";
    // unsigned char keeps bytes from 0x80 up positive; a negative value would index outside kHex.
    // For 0xa3, c >> 4 is 10 and c & 15 is 3, giving "a3".
    for (unsigned char c : v.str) *out += {kHex[c >> 4], kHex[c & 15]};
    return {};
  }
  if (v.signature == "s") {
    *out = v.str;
    return {};
  }
  return xerrors::Statusf(Code::kInternal, "systemd property %q has unexpected type: %v", property, v.text);
}

// Matches on wording because GetProperty hands back the D-Bus error as plain text from ErrText.
// Other failures, such as "Access denied", do not match and stay errors.
bool isUnknownPropertyError(const xerrors::Error& err) {
  const std::string& m = err.Message();
  return m.find("Unknown interface") != std::string::npos || m.find("Unknown property") != std::string::npos ||
         m.find("No such property") != std::string::npos;
}

xerrors::Error getStringProperty(DbusObject& unit, const std::string& prop, std::string* out) {
  Variant v;
  if (auto err = unit.GetProperty("org.freedesktop.systemd1.Unit." + prop, &v))
    return xerrors::Statusf(Code::kInternal, "getting systemd property %s: %v", prop, err);
  return variantToString(prop, v, out);
}

// Treats a property or interface the unit lacks as an empty value, which Attest then leaves out of
// the result; other read failures and unexpected types are still errors.
xerrors::Error getOptionalStringPropertyOnInterface(DbusObject& unit, const std::string& iface, const std::string& prop,
                                                    std::string* out) {
  Variant v;
  if (auto err = unit.GetProperty(iface + "." + prop, &v)) {
    if (isUnknownPropertyError(err)) {
      out->clear();
      return {};
    }
    return xerrors::Statusf(Code::kInternal, "getting systemd property %s: %v", prop, err);
  }
  return variantToString(prop, v, out);
}

// Tries the generic Unit interface first and, if that read fails for whatever reason, the
// interface of the unit's type, picked by name suffix: "app.service" leads to
// org.freedesktop.systemd1.Service.ControlGroup. Names with a suffix not in the table yield an
// empty group.
xerrors::Error getControlGroup(DbusObject& unit, const std::string& unit_name, std::string* out) {
  Variant v;
  if (!unit.GetProperty("org.freedesktop.systemd1.Unit.ControlGroup", &v)) {
    return variantToString("ControlGroup", v, out);
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".service", "Service"}, {".socket", "Socket"}, {".scope", "Scope"}, {".slice", "Slice"}, {".timer", "Timer"},
      {".mount", "Mount"},     {".target", "Target"}, {".path", "Path"},   {".swap", "Swap"},
  };
  for (auto [suffix, type] : kTypes) {
    if (unit_name.ends_with(suffix))
      return getOptionalStringPropertyOnInterface(unit, "org.freedesktop.systemd1." + std::string(type), "ControlGroup",
                                                  out);
  }
  out->clear();
  return {};
}

}  // namespace

Hooks AddressHooks(const std::string& address) {
  return Hooks{[address](std::shared_ptr<DbusConn>* out) { return Connect(address, out); }};
}

xerrors::Error Attestor::Create(const xcontext::Context&, Config cfg, std::unique_ptr<Attestor>* out) {
  // Fills in an unset hook here so that getConn can call hooks_.newConn without checking; calling
  // an empty std::function would throw.
  if (!cfg.Bus.newConn) cfg.Bus = AddressHooks("");
  out->reset(new Attestor(std::move(cfg.Log), std::move(cfg.Bus)));
  return {};
}

// On failure out stays empty: attributes are gathered in attrs and moved out at the very end.
xerrors::Error Attestor::Attest(const xcontext::Context& ctx, int pid, attribute::Attributes* out) {
  out->clear();
  if (pid <= 0) return xerrors::Statusf(Code::kInvalidArgument, "invalid pid %d: must be positive", pid);
  std::shared_ptr<DbusConn> conn;
  if (auto err = getConn(ctx, &conn)) return xerrors::Statusf(Code::kInternal, "open dbus connection: %v", err);
  std::string path;
  if (auto err = conn->Object(kDest, "/org/freedesktop/systemd1")
                     ->CallUint32ForPath(ctx, "org.freedesktop.systemd1.Manager.GetUnitByPID",
                                         static_cast<uint32_t>(pid), &path)) {
    // The error may come from systemd itself, for instance when no unit owns the pid; the
    // connection is then still good and is kept.
    invalidateConnIfDead(ctx, conn);
    return xerrors::Statusf(Code::kInternal, "get systemd unit for pid %d: %v", pid, err);
  }
  if (!path.starts_with(kUnitPrefix)) return xerrors::Statusf(Code::kInternal, "unexpected unit path: %q", path);
  auto unit = conn->Object(kDest, path);
  std::string id, fragment, cgroup, invocation;
  if (auto err = getStringProperty(*unit, "Id", &id)) return err;
  if (auto err = getStringProperty(*unit, "FragmentPath", &fragment)) return err;
  if (auto err = getControlGroup(*unit, id, &cgroup)) return err;
  if (auto err =
          getOptionalStringPropertyOnInterface(*unit, "org.freedesktop.systemd1.Unit", "InvocationID", &invocation))
    return err;

  attributes::BuildSystemDBuilder build{attribute::Origin("systemd")};
  // An empty FragmentPath is still reported, as for a transient scope, while an empty control
  // group or invocation ID is left out.
  attribute::Attributes attrs{build.Id(id), build.FragmentPath(fragment)};
  if (!cgroup.empty()) attrs.push_back(build.ControlGroup(cgroup));
  if (!invocation.empty()) attrs.push_back(build.InvocationId(invocation));
  std::sort(attrs.begin(), attrs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  *out = std::move(attrs);
  return {};
}

// Reuses conn_ if it is alive; otherwise dials without holding dbus_mu_, so a slow connect does
// not block other callers. Several threads may dial at once; the second check under the exclusive
// lock lets the first one to store its connection win, and the others close theirs.
xerrors::Error Attestor::getConn(const xcontext::Context& ctx, std::shared_ptr<DbusConn>* out) {
  {
    std::shared_lock lk(dbus_mu_);
    if (conn_ && conn_->Connected()) {
      *out = conn_;
      return {};
    }
  }
  std::shared_ptr<DbusConn> fresh;
  if (auto err = hooks_.newConn(&fresh)) return err;
  std::unique_lock lk(dbus_mu_);
  if (conn_ && conn_->Connected()) {
    if (auto err = fresh->Close()) log_.Warn(ctx, "failed to close redundant dbus connection", {xlog::Err(err)});
    *out = conn_;
    return {};
  }
  if (conn_) {
    // Other callers may still hold the old connection; closing makes their calls fail, while their
    // references keep the object alive.
    if (auto err = conn_->Close()) log_.Warn(ctx, "failed to close stale dbus connection", {xlog::Err(err)});
  }
  conn_ = fresh;
  *out = fresh;
  return {};
}

void Attestor::invalidateConnIfDead(const xcontext::Context& ctx, const std::shared_ptr<DbusConn>& conn) {
  if (conn->Connected()) return;
  std::unique_lock lk(dbus_mu_);
  // Another thread may already have replaced conn_; closing it then would break a healthy
  // connection.
  if (conn_ != conn) return;
  if (auto err = conn_->Close()) log_.Warn(ctx, "failed to close dead dbus connection", {xlog::Err(err)});
  conn_.reset();
}

// Drops conn_ even if closing it fails. A later Attest would find it null and dial again.
xerrors::Error Attestor::Close() {
  std::unique_lock lk(dbus_mu_);
  if (!conn_) return {};
  xerrors::Error err = conn_->Close();
  conn_.reset();
  return xerrors::Wrap(err, "close dbus connection");
}

}  // namespace kelto::systemd
