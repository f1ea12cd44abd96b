#include "login/desktop_files.h"

#include "desktop/application_id.h"
#include "login/desktop_exec.h"

namespace kesh {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kServiceGroup = "D-BUS Service";
constexpr const char* kProgramName = "kesh-volume";

// The icons the installation holds under share/icons/hicolor, as the package
// installs them (data/CMakeLists.txt): the application's and the tray's.
constexpr const char* kIcons[] = {
    "scalable/apps/com.quorbel.keshvolume.svg",
    "scalable/status/kesh-volume-muted-symbolic.svg",
    "scalable/status/kesh-volume-low-symbolic.svg",
    "scalable/status/kesh-volume-medium-symbolic.svg",
    "scalable/status/kesh-volume-high-symbolic.svg",
};

std::string fileName(std::string_view suffix) {
  return std::string(kApplicationId) + std::string(suffix);
}

// The mark goes after the XML declaration, which must come first.
std::string withIconMarker(std::string_view svg) {
  std::size_t at = 0;
  if (svg.starts_with("<?xml")) {
    const auto end = svg.find("?>");
    if (end != std::string_view::npos) {
      at = end + 2;
      if (at < svg.size() && svg[at] == '\n') ++at;
    }
  }
  std::string marked(svg.substr(0, at));
  marked += DesktopFiles::kIconMarker;
  marked += '\n';
  marked += svg.substr(at);
  return marked;
}

DesktopFilesError withFile(const fs::path& file, const std::string& what) {
  return {file.string() + ": " + what};
}

}  // namespace

std::string quoteBusExecArgument(std::string_view argument) {
  std::string quoted = "'";
  for (char c : argument) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

DesktopFiles::DesktopFiles(Installation installation, fs::path dataHome, DesktopFileStore& store,
                           const KeyFileText& text)
    : installation_(std::move(installation)),
      dataHome_(std::move(dataHome)),
      store_(store),
      text_(text) {
  installation_.prefix = installation_.prefix.lexically_normal();
}

std::vector<DesktopFiles::File> DesktopFiles::fileList() const {
  const fs::path share = installation_.prefix / "share";
  std::vector<File> files;
  for (const char* icon : kIcons) {
    files.push_back(
        {Kind::icon, share / "icons" / "hicolor" / icon, dataHome_ / "icons" / "hicolor" / icon});
  }
  files.push_back({Kind::service, {}, dataHome_ / "dbus-1" / "services" / fileName(".service")});
  files.push_back({Kind::entry, share / "applications" / fileName(".desktop"),
                   dataHome_ / "applications" / fileName(".desktop")});
  return files;
}

std::vector<fs::path> DesktopFiles::files() const {
  std::vector<fs::path> targets;
  for (const File& file : fileList()) targets.push_back(file.target);
  return targets;
}

// The packaged entry as it is, but for the program it starts and the mark.
Expected<std::string, DesktopFilesError> DesktopFiles::entry(const File& file,
                                                             const std::string& text) const {
  // The packaged Exec names the program as found on PATH, which an archive
  // is not on; its arguments, if any, stay.
  const auto exec = text_.value(text, kEntryGroup, "Exec");
  if (!exec) return unexpected(withFile(file.source, "the desktop entry has no Exec"));
  const auto space = exec->find(' ');
  const std::string first = exec->substr(0, space);
  if (fs::path(first).filename() != kProgramName)
    return unexpected(withFile(file.source, "Exec does not start " + std::string(kProgramName)));
  const fs::path program = installation_.prefix / "bin" / kProgramName;
  std::string newExec = quoteExecArgument(program.string());
  if (space != std::string::npos) newExec += exec->substr(space);

  std::vector<std::pair<std::string, std::string>> values = {{"Exec", newExec}};
  // TryExec is a plain path, without Exec's quoting.
  if (text_.value(text, kEntryGroup, "TryExec")) values.emplace_back("TryExec", program.string());
  values.emplace_back(kMarkerKey, installation_.prefix.string());
  return text_.withValues(text, kEntryGroup, values);
}

Expected<std::string, DesktopFilesError> DesktopFiles::icon(const File& file) const {
  auto svg = store_.read(file.source);
  if (!svg) return unexpected(svg.error());
  if (!*svg) return unexpected(withFile(file.source, "the installation has no such icon"));
  return withIconMarker(**svg);
}

// As the package's service file, a start by the bus is a quiet one.
Expected<std::string, DesktopFilesError> DesktopFiles::service() const {
  const fs::path program = installation_.prefix / "bin" / kProgramName;
  return text_.withValues("", kServiceGroup,
                          {{"Name", kApplicationId},
                           {"Exec", quoteBusExecArgument(program.string()) + " --login"},
                           {kMarkerKey, installation_.prefix.string()}});
}

bool DesktopFiles::ours(const File& file, std::string_view bytes) const {
  switch (file.kind) {
    case Kind::entry:
      return text_.value(bytes, kEntryGroup, kMarkerKey).has_value();
    case Kind::service:
      return text_.value(bytes, kServiceGroup, kMarkerKey).has_value();
    case Kind::icon:
      break;
  }
  return bytes.find(kIconMarker) != std::string_view::npos;
}

DesktopFiles::Outcome DesktopFiles::update() {
  Outcome outcome;
  if (installation_.kind != Installation::Kind::archive) return outcome;
  const std::vector<File> files = fileList();
  // The packaged entry is what makes a prefix an installation (the login
  // launcher goes by it too): a program run from a folder without one (a
  // benchmark in the build folder, a program copied out of its archive) has
  // nothing to make known, and gets no service file either.
  const File& entryFile = files.back();
  auto packaged = store_.read(entryFile.source);
  if (!packaged) {
    outcome.errors.push_back(packaged.error());
    return outcome;
  }
  if (!*packaged) return outcome;
  const auto entryBytes = entry(entryFile, **packaged);
  if (!entryBytes) {
    outcome.errors.push_back(entryBytes.error());
    return outcome;
  }
  for (const File& file : files) {
    auto bytes = file.kind == Kind::entry  ? entryBytes
                 : file.kind == Kind::icon ? icon(file)
                                           : service();
    if (!bytes) {
      outcome.errors.push_back(bytes.error());
      continue;
    }
    auto existing = store_.read(file.target);
    if (!existing) {
      outcome.errors.push_back(existing.error());
      continue;
    }
    if (*existing) {
      if (**existing == *bytes) continue;
      if (!ours(file, **existing)) {
        outcome.foreign.push_back(file.target);
        continue;
      }
    }
    if (auto written = store_.write(file.target, *bytes); !written) {
      outcome.errors.push_back(written.error());
      continue;
    }
    outcome.changed.push_back(file.target);
  }
  return outcome;
}

DesktopFiles::Outcome DesktopFiles::remove() {
  Outcome outcome;
  for (const File& file : fileList()) {
    auto existing = store_.read(file.target);
    if (!existing) {
      outcome.errors.push_back(existing.error());
      continue;
    }
    if (!*existing) continue;
    if (!ours(file, **existing)) {
      outcome.foreign.push_back(file.target);
      continue;
    }
    if (auto removed = store_.remove(file.target); !removed) {
      outcome.errors.push_back(removed.error());
      continue;
    }
    outcome.changed.push_back(file.target);
  }
  return outcome;
}

}  // namespace kesh
