/*
 * Puts a tray icon with a menu on the D-Bus session of a desktop panel, as two objects on one
 * connection: the item and its menu. Starting it connects, registers both objects, claims a bus
 * name, asks the watcher to list the item, and only then runs the loop that serves calls. Incoming
 * clicks and menu events end in the callbacks of the configuration, which the implementation
 * object owns together with the loop. The menu is fixed at start, so its queries are answered from
 * an unchanging list.
 */
#include "desktop/desk/status_notifier.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <sdbus-c++/sdbus-c++.h>
#include <tuple>
#include <utility>

namespace desktop::bus {

namespace {

using platform::shell::ButtonState;
using platform::shell::MenuEntry;
using platform::shell::MouseButton;
using platform::shell::TrayClick;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// ---- the tray menu (com.canonical.dbusmenu, layout version 3) ----

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using ItemProperties = sdbus::Struct<std::int32_t, Properties>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;

// The menu never changes, so its layout keeps one revision.
constexpr std::uint32_t kMenuRevision = 1;

// An underscore would mark the next letter as a mnemonic.
std::string menu_label(std::string_view label) {
  // A doubled underscore is shown as a single one: "save_as" goes out as "save__as".
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Item ids on the bus: 0 is the root, entry i of the menu is i + 1.
class MenuModel {
 public:
  explicit MenuModel(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}

  // With three entries, id 3 is index 2 and id 4 gives null. The test for ids below 1 has to come
  // before the cast, which would turn a negative id into a huge index.
  const MenuEntry* entry(std::int32_t id) const {
    if (id < 1 || static_cast<std::size_t>(id) > entries_.size()) return nullptr;
    return &entries_[static_cast<std::size_t>(id - 1)];
  }
  bool known(std::int32_t id) const { return id == 0 || entry(id); }

  // An empty wanted list means all properties. Names the item does not have are left out, and an
  // unknown id gives an empty map, so callers that must tell these cases apart check known()
  // first.
  Properties properties(std::int32_t id, const std::vector<std::string>& wanted) const {
    Properties all;
    if (id == 0) {
      all["children-display"] = sdbus::Variant(std::string("submenu"));
    } else if (const MenuEntry* e = entry(id); e && e->separator) {
      all["type"] = sdbus::Variant(std::string("separator"));
    } else if (e) {
      all["label"] = sdbus::Variant(menu_label(e->label));
      all["enabled"] = sdbus::Variant(true);
      all["visible"] = sdbus::Variant(true);
    }
    if (wanted.empty()) return all;
    Properties some;
    for (const auto& name : wanted) {
      if (auto found = all.find(name); found != all.end()) some.insert(*found);
    }
    return some;
  }

  Layout layout(std::int32_t parent, std::int32_t depth, const std::vector<std::string>& wanted) const {
    if (!known(parent)) throw sdbus::Error(kInvalidArgs, fmt::format("no menu item {}", parent));
    std::vector<sdbus::Variant> children;
    // The menu has one level, so any depth but 0 gives the same children, including the -1 that
    // asks for no limit. An entry as parent has none.
    if (parent == 0 && depth != 0) {
      for (std::size_t i = 1; i <= entries_.size(); ++i) {
        const auto id = static_cast<std::int32_t>(i);
        // Children are wrapped in variants because a D-Bus signature cannot describe a type that
        // contains itself.
        children.emplace_back(Layout{id, properties(id, wanted), {}});
      }
    }
    return Layout{parent, properties(parent, wanted), std::move(children)};
  }

  std::vector<std::int32_t> all_ids() const {
    std::vector<std::int32_t> ids{0};
    for (std::size_t i = 1; i <= entries_.size(); ++i) ids.push_back(static_cast<std::int32_t>(i));
    return ids;
  }

 private:
  std::vector<MenuEntry> entries_;
};

}  // namespace

// ---- StatusNotifierItem ----

struct StatusNotifierItem::Impl {
  // Declaration order matters here. The menu is built from config, so config comes first; the
  // objects and proxies come after the loop, so they are destroyed before the connection it holds.
  StatusNotifierConfig config;
  MenuModel menu;
  std::string bus_name;
  BusLoop loop;
  std::unique_ptr<sdbus::IObject> item;
  std::unique_ptr<sdbus::IObject> menu_object;
  std::unique_ptr<sdbus::IProxy> bus_daemon;
  std::unique_ptr<sdbus::IProxy> watcher;

  explicit Impl(StatusNotifierConfig c) : config(std::move(c)), menu(config.menu) {}
  // Stopped before any member goes away, since the registered handlers capture this.
  ~Impl() { loop.stop(); }

  // The bus reports a finished activation and not a press and release, so one Up event stands for
  // the whole click. The coordinates are dropped by the callers.
  void click(MouseButton button) const {
    if (config.on_click) config.on_click(TrayClick{button, ButtonState::Up});
  }

  // Returns true when the event named a menu item.
  bool menu_event(std::int32_t id, const std::string& event) const {
    const MenuEntry* e = menu.entry(id);
    if (!e && id != 0) return false;
    // The callback gets the entry's own id, not its number on the bus. Other events, separators
    // and the root are accepted without effect, so hosts get no error for them.
    if (e && !e->separator && event == "clicked" && config.on_menu) config.on_menu(e->id);
    return true;
  }

  void register_item() {
    auto& object = *item;
    object.registerMethod("Activate").onInterface(kItemInterface).withInputParamNames("x", "y").implementedAs(
        [this](std::int32_t, std::int32_t) { click(MouseButton::Left); });
    object.registerMethod("ContextMenu").onInterface(kItemInterface).withInputParamNames("x", "y").implementedAs(
        [this](std::int32_t, std::int32_t) { click(MouseButton::Right); });
    object.registerMethod("SecondaryActivate")
        .onInterface(kItemInterface)
        .withInputParamNames("x", "y")
        .implementedAs([this](std::int32_t, std::int32_t) { click(MouseButton::Middle); });
    // Accepted and ignored, so that a host sending wheel movement gets a normal reply.
    object.registerMethod("Scroll")
        .onInterface(kItemInterface)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](std::int32_t, const std::string&) {});

    // The getter keeps its own copy of the value, because it is called long after this function
    // has returned.
    auto text = [&](const char* name, std::string value) {
      object.registerProperty(name).onInterface(kItemInterface).withGetter([value] { return value; });
    };
    text("Category", "ApplicationStatus");
    text("Id", config.id);
    text("Title", config.title);
    text("Status", "Active");
    // The shell's icon is an encoded image, which the bus's pixel form
    // cannot carry; hosts show their placeholder.
    for (const char* name : {"IconName", "OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
      text(name, "");
    }
    for (const char* name : {"IconPixmap", "OverlayIconPixmap", "AttentionIconPixmap"}) {
      object.registerProperty(name).onInterface(kItemInterface).withGetter([] { return Pixmaps{}; });
    }
    object.registerProperty("WindowId").onInterface(kItemInterface).withGetter([] { return std::int32_t{0}; });
    // The text goes in the third field, the title; the icon name, pixmaps and longer description
    // stay empty.
    object.registerProperty("ToolTip").onInterface(kItemInterface).withGetter([tooltip = config.tooltip] {
      return ToolTip{std::string(), Pixmaps{}, tooltip, std::string()};
    });
    // Not a menu-only item: a left click activates, the menu comes on the
    // context click.
    object.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
    // This is how a host finds the menu, so it must be the path that start() creates menu_object
    // on.
    object.registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
      return sdbus::ObjectPath(std::string(kTrayMenuPath));
    });
    // Closes the registration: everything above has to be declared before this call to be
    // published with the object.
    object.finishRegistration();
  }

  void register_menu() {
    auto& object = *menu_object;
    object.registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& wanted) {
          return std::tuple<std::uint32_t, Layout>{kMenuRevision, menu.layout(parent, depth, wanted)};
        });
    object.registerMethod("GetGroupProperties")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& wanted) {
          std::vector<ItemProperties> out;
          // No ids means all items, root included. Unknown ids are skipped here, while GetProperty
          // answers them with an error.
          for (std::int32_t id : ids.empty() ? menu.all_ids() : ids) {
            if (menu.known(id)) out.emplace_back(id, menu.properties(id, wanted));
          }
          return out;
        });
    object.registerMethod("GetProperty")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](std::int32_t id, const std::string& name) {
          if (!menu.known(id)) throw sdbus::Error(kInvalidArgs, fmt::format("no menu item {}", id));
          auto properties = menu.properties(id, {name});
          // Also reached for a known item that lacks the property, such as the label of a
          // separator. Past this check the map holds exactly the one requested entry.
          if (properties.empty()) throw sdbus::Error(kInvalidArgs, fmt::format("no property {}", name));
          return properties.begin()->second;
        });
    object.registerMethod("Event")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](std::int32_t id, const std::string& event, const sdbus::Variant&, std::uint32_t) {
          if (!menu_event(id, event)) throw sdbus::Error(kInvalidArgs, fmt::format("no menu item {}", id));
        });
    object.registerMethod("EventGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<MenuEvent>& events) {
          // One unknown id does not stop the group: the remaining events are still delivered, and
          // the unknown ids go back in the reply.
          std::vector<std::int32_t> unknown;
          for (const auto& event : events) {
            if (!menu_event(event.get<0>(), event.get<1>())) unknown.push_back(event.get<0>());
          }
          return unknown;
        });
    object.registerMethod("AboutToShow")
        .onInterface(kMenuInterface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](std::int32_t) { return false; });
    object.registerMethod("AboutToShowGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([this](const std::vector<std::int32_t>& ids)
                           -> std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>> {
          std::vector<std::int32_t> unknown;
          for (std::int32_t id : ids) {
            if (!menu.known(id)) unknown.push_back(id);
          }
          // The first list, items needing an update, stays empty for the same reason; only unknown
          // ids are reported.
          return {std::vector<std::int32_t>{}, std::move(unknown)};
        });
    object.registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return std::uint32_t{3}; });
    object.registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] {
      return std::string("ltr");
    });
    object.registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
    object.registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
      return std::vector<std::string>{};
    });
    object.finishRegistration();
  }

  // A watcher that is not there yet is no failure: it is asked again when
  // it appears (a panel started after the program, or restarted).
  void watch_for_watcher() {
    watcher = sdbus::createProxy(*loop.connection, kWatcherName, kWatcherPath);
    watcher->finishRegistration();
    bus_daemon = sdbus::createProxy(*loop.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus_daemon->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& name, const std::string&, const std::string& owner) {
          // The signal fires for every name on the bus, hence the comparison. An empty new owner
          // means the watcher has gone, and there is nobody to ask.
          if (name == kWatcherName && !owner.empty()) announce();
        });
    bus_daemon->finishRegistration();
  }

  // Sent without waiting for the answer, as this also runs inside the signal handler. An error in
  // the reply is dropped; the next appearance of the watcher asks again.
  void announce() {
    watcher->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .withArguments(bus_name)
        .uponReplyInvoke([](const sdbus::Error*) {});
  }
};

base::Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(StatusNotifierConfig config, BusAddress bus) {
  static std::atomic<int> instances{0};
  auto impl = std::make_unique<Impl>(std::move(config));
  auto connection = BusLoop::connect(bus);
  if (!connection) return base::fail(connection.error());
  impl->loop.connection = std::move(*connection);
  // Process id plus a counter keeps several items in one process apart: in process 4242 the first
  // gets the suffix 4242-1, the next 4242-2.
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++instances);
  try {
    impl->item = sdbus::createObject(*impl->loop.connection, std::string(kStatusNotifierPath));
    impl->register_item();
    impl->menu_object = sdbus::createObject(*impl->loop.connection, std::string(kTrayMenuPath));
    impl->register_menu();
    // Claimed after both objects are registered, so whoever sees the name finds them in place. A
    // refused name throws and ends in the error return below.
    impl->loop.connection->requestName(impl->bus_name);
    impl->watch_for_watcher();
  } catch (const sdbus::Error& error) {
    return base::fail(fmt::format("{}: {}", impl->bus_name, error_text(error)));
  }
  // Queued on the connection; sent once the loop runs.
  try {
    impl->announce();
  } catch (const sdbus::Error&) {
  }
  // Serving begins last, when all handlers and proxies are set. On this and the earlier error
  // returns impl is destroyed, so loop.stop() also runs for a loop that never served.
  if (auto served = impl->loop.serve("tray-bus"); !served) return base::fail(served.error());
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the pointer needs the complete Impl.
StatusNotifierItem::~StatusNotifierItem() = default;
// The reference points into the implementation and is valid only as long as the item lives.
const std::string& StatusNotifierItem::bus_name() const { return impl_->bus_name; }

}  // namespace desktop::bus
