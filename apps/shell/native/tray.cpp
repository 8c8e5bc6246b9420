#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/process.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/desktop/fatal.hpp"
#include "qvnimbrel/desktop/identity.hpp"

namespace qvn::embedded {
extern const std::string_view tray_icon_protected;
extern const std::string_view tray_icon_unprotected;
}  // namespace qvn::embedded

namespace qvn::shell {

namespace {

// A private directory for the icon files: $XDG_RUNTIME_DIR/qvnimbrel-shell when that is
// ours, else (not ours, or not to be made there: a runtime directory left from another
// user after su, say) a new directory under the temporary directory. Mode 0700.
Result<std::string> icon_directory() {
  // The agent's uninstall removes this folder: both take its place from one rule.
  if (auto runtime_dir = config::tray_icon_dir(current_environment())) {
    std::string dir = runtime_dir->string();
    bool made = ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
    struct stat info {};
    if (made && ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        is_own_user(info.st_uid)) {
      ::chmod(dir.c_str(), 0700);
      return dir;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/qvnimbrel-shell-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Error::last_os();
  return pattern;
}

// Puts `dir` in the default icon theme's search path unless it is there. The tray library,
// on its first icon change while no tray host is there, looks for its icon folder in that
// path and, when the folder is missing, reads one entry past the end of the array before it
// adds the folder itself; with the folder already there it stops at it.
void add_to_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = dir == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

struct Tray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* status_item = nullptr;
  GtkWidget* toggle_item = nullptr;
  desktop::TrayView view;
  ItemHandler on_item;
  bool removed = false;
};

namespace {

// The panic hook is a plain function, so it reaches the tray through this pointer: set when
// a tray is built, cleared when that tray ends.
std::atomic<Tray*> panic_tray{nullptr};

constexpr const char* kTrayKey = "qvn-tray";

}  // namespace

Tray::~Tray() {
  Tray* self = this;
  panic_tray.compare_exchange_strong(self, nullptr);
}

bool Tray::built() const {
  return parts_ != nullptr;
}

Result<void> Tray::build(ItemHandler on_item) {
  auto dir = icon_directory();
  if (!dir) return dir.error().with_context("cannot make the tray icon directory");
  for (auto icon : {desktop::TrayIcon::protected_, desktop::TrayIcon::unprotected}) {
    const auto& bytes = icon == desktop::TrayIcon::protected_ ? embedded::tray_icon_protected
                                                              : embedded::tray_icon_unprotected;
    const auto path = *dir + "/" + std::string(desktop::tray_icon_name(icon)) + ".png";
    if (auto written = write_file_atomic(path, bytes, 0600); !written) {
      return written.error().with_context("cannot write the tray icon");
    }
  }

  auto parts = std::make_shared<Parts>();
  parts->on_item = std::move(on_item);
  parts->menu = gtk_menu_new();
  for (const auto& entry : desktop::tray_menu()) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled);
      // The id lives as long as the menu: the table is static.
      g_object_set_data(G_OBJECT(item), kTrayKey, this);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer id) {
                         auto& tray =
                             *static_cast<Tray*>(g_object_get_data(G_OBJECT(activated), kTrayKey));
                         if (tray.parts_ && tray.parts_->on_item) {
                           tray.parts_->on_item(static_cast<const char*>(id));
                         }
                       }),
                       const_cast<char*>(entry.id.c_str()));
      if (entry.id == desktop::kTrayItemStatus) parts->status_item = item;
      if (entry.id == desktop::kTrayItemToggle) parts->toggle_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), item);
  }
  gtk_widget_show_all(parts->menu);

  panic_tray.store(this);
  desktop::remember_tray_remover(&remove_tray_icon);

  add_to_icon_search_path(*dir);
  const std::string id(desktop::kTrayId);
  const std::string protected_name(desktop::tray_icon_name(desktop::TrayIcon::protected_));
  parts->indicator = app_indicator_new_with_path(
      id.c_str(), protected_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
  if (parts->indicator == nullptr) return Error("cannot create the tray indicator");
  app_indicator_set_title(parts->indicator, std::string(desktop::kTrayTitle).c_str());
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);
  parts_ = std::move(parts);
  return ok();
}

void Tray::refresh(desktop::Health health, bool no_tool_checked) {
  if (!parts_ || parts_->removed) return;
  auto refresh = desktop::plan_tray_refresh(state_, health, no_tool_checked);
  app_indicator_set_title(parts_->indicator, refresh.title.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(parts_->status_item), refresh.status.c_str());
  if (refresh.toggle_text) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(parts_->toggle_item), refresh.toggle_text->c_str());
    gtk_widget_set_sensitive(parts_->toggle_item, TRUE);
  }
  if (refresh.icon) {
    const std::string name(desktop::tray_icon_name(*refresh.icon));
    app_indicator_set_icon_full(parts_->indicator, name.c_str(), refresh.title.c_str());
  }
  desktop::apply_tray_refresh(parts_->view, refresh);
}

void Tray::set_toggle_busy(std::string_view text) {
  if (!parts_) return;
  const std::string label(text);
  gtk_menu_item_set_label(GTK_MENU_ITEM(parts_->toggle_item), label.c_str());
  gtk_widget_set_sensitive(parts_->toggle_item, FALSE);
  desktop::apply_toggle_busy(parts_->view, text);
}

void Tray::remove() {
  if (!parts_ || parts_->removed) return;
  parts_->removed = true;
  app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
}

void Tray::show_again() {
  if (!parts_ || !parts_->removed) return;
  parts_->removed = false;
  app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

desktop::TrayView Tray::view() const {
  return parts_ ? parts_->view : desktop::TrayView{};
}

void remove_tray_icon() {
  if (Tray* tray = panic_tray.load()) tray->remove();
}

}  // namespace qvn::shell
