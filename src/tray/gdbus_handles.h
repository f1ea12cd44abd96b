// Owned GDBus registrations shared by the tray's bus adapters: each undoes
// itself (unowns, unwatches, unsubscribes, unexports) when its owner goes away.
// Main thread only.
#pragma once

#include "desktop/gobject_ptr.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

namespace kesh::tray {

// A bus name ownership or watch, given up when its owner goes away.
template <auto release>
class BusNameHandle {
 public:
  BusNameHandle() = default;
  explicit BusNameHandle(guint id) : id_(id) {}
  BusNameHandle(BusNameHandle&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  BusNameHandle& operator=(BusNameHandle&& o) noexcept {
    std::swap(id_, o.id_);
    return *this;
  }
  ~BusNameHandle() {
    if (id_) release(id_);
  }
  bool held() const { return id_ != 0; }

 private:
  guint id_ = 0;
};
using NameOwnership = BusNameHandle<g_bus_unown_name>;
using NameWatch = BusNameHandle<g_bus_unwatch_name>;

// A signal subscription on a connection, dropped on destruction. GDBus checks
// that a subscription still exists before it runs a callback already queued.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(GDBusConnection* bus, guint id) : bus_(bus), id_(id) {}
  SignalSubscription(SignalSubscription&& o) noexcept
      : bus_(std::exchange(o.bus_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  SignalSubscription& operator=(SignalSubscription&& o) noexcept {
    std::swap(bus_, o.bus_);
    std::swap(id_, o.id_);
    return *this;
  }
  ~SignalSubscription() {
    if (bus_ && id_) g_dbus_connection_signal_unsubscribe(bus_, id_);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
};

// An object interface exported on a connection, unexported on destruction.
class ExportedInterface {
 public:
  ExportedInterface(GDBusConnection* bus, guint id) : bus_(bus), id_(id) {}
  ExportedInterface(ExportedInterface&& o) noexcept
      : bus_(std::exchange(o.bus_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  ExportedInterface& operator=(ExportedInterface&&) = delete;
  ~ExportedInterface() {
    if (bus_ && id_) g_dbus_connection_unregister_object(bus_, id_);
  }

 private:
  GDBusConnection* bus_;
  guint id_;
};

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// The XML is the program's own: a parse failure is a programming error and
// ends the program with the parser's message.
inline NodeInfoPtr parseNode(const std::string& xml) {
  GError* error = nullptr;
  NodeInfoPtr info(g_dbus_node_info_new_for_xml(xml.c_str(), &error));
  if (!info) g_error("tray: bad interface XML: %s", error->message);
  return info;
}

inline std::string nodeXml(const std::string& interfaces) {
  return "<node>\n" + interfaces + "</node>\n";
}

// Takes a floating value (or a new reference) into an owned one.
inline desktop::GVariantPtr sunk(GVariant* value) {
  return desktop::GVariantPtr(g_variant_ref_sink(value));
}

inline bool cancelled(const GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace kesh::tray
