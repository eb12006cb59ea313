/*
 * Keeps the start-at-login setting as the presence of one desktop entry file, with no copy of the
 * state in memory. The constructor fixes the path, enable() writes the text built by entry_text(),
 * disable() deletes the file and is_enabled() looks for it on disk. A change made to the file by
 * another program is therefore seen at the next call.
 */
#include "platform/gtk/xdg_autostart.h"

#include <cstdlib>
#include <system_error>

#include "core/file_io.h"

namespace omvi::platform::gtk {

namespace {

// A desktop entry Exec argument: double-quoted, reserved characters escaped,
// "%" doubled (field codes).
std::string quote_exec_arg(const std::string& arg) {
  std::string out = "\"";
  // Two levels: the Exec quoting rule puts a backslash before the reserved
  // character, and the entry's string escaping doubles every backslash.
  for (char c : arg) {
    // One backslash becomes four: quoting makes it two, and the entry's escaping doubles both.
    if (c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Line breaks would start new keys of the entry.
std::string one_line(std::string s) {
  // Characters are replaced one for one, so running this after the quoting leaves the escapes
  // intact.
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::string identifier, std::string product_name,
                           std::filesystem::path exe)
    : entry_(std::move(autostart_dir) / (identifier + ".desktop")),
      product_name_(std::move(product_name)),
      exe_(std::move(exe)) {}

std::filesystem::path XdgAutostart::default_dir() {
  // A relative or empty XDG_CONFIG_HOME is ignored and the HOME folder is used instead.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return std::filesystem::path(c) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config" / "autostart";
}

std::string XdgAutostart::entry_text() const {
  return "[Desktop Entry]\nType=Application\nName=" + one_line(product_name_) + "\nExec=" +
         one_line(quote_exec_arg(exe_.string())) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<void, std::string> XdgAutostart::enable() {
  // The whole entry is rewritten each time, so enabling again also refreshes the name and program
  // path.
  auto written = core::write_file_atomic(entry_, entry_text(),
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  if (!written) return unexpected(written.error().message);
  return {};
}

Result<void, std::string> XdgAutostart::disable() {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return unexpected("cannot remove " + entry_.string() + ": " + ec.message());
  return {};
}

Result<bool, std::string> XdgAutostart::is_enabled() {
  std::error_code ec;
  // A missing entry is the answer false, not an error; ec is set when the lookup itself fails, for
  // example on a folder that may not be searched.
  const bool exists = std::filesystem::exists(entry_, ec);
  if (ec) return unexpected("cannot read " + entry_.string() + ": " + ec.message());
  return exists;
}

}  // namespace omvi::platform::gtk
