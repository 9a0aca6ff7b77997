// Package export: the adapter's run once more through the core tool with an
// [export] section, into the same run folder; then the package folder is
// copied, without its build products, to where the user chose.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "EngineText.h"
#include "ExportStaging.h"
#include "base/ErrorText.h"
#include "base/Files.h"
#include "base/FolderRename.h"
#include "base/PackageName.h"
#include "engine/AppLog.h"
#include "engine/Engine.h"
#include "engine/Workspace.h"

namespace engine {
namespace fs = std::filesystem;

void Engine::refuseExport(const std::string& line) { setExportLog({line}); }

void Engine::runExport(const CoreCLI& cli, const JobSpecInput& input, bool verify, const fs::path& destinationDirectory) {
  if (training_) {
    AppLog::write("export", "ABORT: a training run is in flight");
    refuseExport("Training is running \u2014 export when the run has ended.");
    return;
  }
  if (exporting_) {
    // Two exports would write the same package folder and share one process slot.
    AppLog::write("export", "ABORT: an export is already running");
    exportLog_.push_back("An export is already running \u2014 wait for it to finish.");  // its log stays
    emit exportLogChanged();
    return;
  }
  if (!model_.jobInput) {
    AppLog::write("export", "ABORT: recovered adapter has no readable job.resolved.json");
    setExporting(false);
    setExportLog({"Can't safely package this recovered model because its original build record is missing or unreadable."});
    return;
  }
  JobSpecInput job = *model_.jobInput;
  job.exportInput = input.exportInput;
  if (job.exportInput) job.exportInput->verify = verify;
  const std::string name = job.exportInput ? job.exportInput->name : "";
  const fs::path destination = destinationDirectory / name;
  AppLog::write("export", "requested: name=" + name + " target=" + (job.exportInput ? job.exportInput->target : "-") +
                              " bundle=" + (job.exportInput ? (job.exportInput->bundleBase ? "true" : "false") : "-") +
                              " verify=" + (verify ? "true" : "false") +
                              " adapter=" + (model_.adapterDir.empty() ? "NONE" : model_.adapterDir) +
                              " destination=" + destination.string());
  if (!job.exportInput) {
    AppLog::write("export", "ABORT: no export settings on the job input");
    setExporting(false);
    setExportLog({"Nothing to export \u2014 the packaging settings didn't reach the pipeline."});
    return;
  }
  if (auto problem = base::packageNameProblem(name)) {
    AppLog::write("export", "ABORT: package name refused: " + name);
    setExportLog({"The package name \"" + name + "\" can't be used: " + *problem + "."});
    return;
  }

  setExporting(true);
  setExportLog({"Preparing\u2026"});
  setExportedPackage(std::nullopt);
  setExportedSize(std::nullopt);
  try {
    Workspace::WrittenSpec written = Workspace::writeSpec(job);
    setLastRunDir(written.runDir.string());
    std::string spec;
    try {
      spec = base::readFile(written.spec);
    } catch (const std::exception&) {
    }
    AppLog::write("export", "spec " + written.spec.string() + " \u2014 has [export]: " +
                                (spec.find("[export]") != std::string::npos ? "true" : "false"));
    AppLog::write("export", "run: " + cli.binary.string() + " run " + written.spec.string() + " --out " +
                                written.runDir.string() + " --json");
    ExportState state;
    state.serial = ++serials_;
    state.runDir = written.runDir;
    state.packageInRun = written.runDir / name;
    state.destination = destination;
    state.name = name;
    export_ = state;
    const uint64_t serial = state.serial;
    export_.process = startCoreJob(
        cli, written, false, [this, serial](const RunEvent& e) { exportEvent(serial, e); },
        [this, serial](const ProcessExit& exit, const std::string& err) { exportExited(serial, exit, err); });
  } catch (const std::exception& e) {
    setExporting(false);
    exportLog_.push_back("Failed: " + base::errorText(e));
    emit exportLogChanged();
  }
}

void Engine::exportEvent(uint64_t serial, const RunEvent& e) {
  AppLog::write("export", "event " + e.event + " stage=" + e.stage.value_or("-") + " " +
                              e.message.value_or(e.detail.value_or("")));
  if (serial != export_.serial) return;
  if (e.event == "run_end" && e.package && !e.package->empty()) export_.reportedPackage = e.package;
  const bool warning = e.event == "stage_fail" || (e.level && *e.level == "warn");
  const bool shown = (e.stage && *e.stage == "export") || e.event == "note" || warning;
  if (!shown) return;
  std::string line = e.message ? *e.message : e.detail.value_or("");
  if (line.empty()) return;
  text::replaceAll(line, export_.packageInRun.string(), export_.destination.string());
  exportLog_.push_back(warning ? "\u26a0 " + line : line);
  emit exportLogChanged();
}

void Engine::exportExited(uint64_t serial, const ProcessExit& exit, const std::string& stderrText) {
  if (serial != export_.serial) return;
  // The package folder the run reports is the one it built; the folder named
  // after the package in the run is the fallback.
  const fs::path package = export_.reportedPackage ? fs::path(*export_.reportedPackage) : export_.packageInRun;
  std::error_code ec;
  const bool built = fs::exists(package / "Package.swift", ec);
  const fs::path destination = export_.destination;
  const std::string name = export_.name;

  if (!exit.succeeded() || !built) {
    std::string reason = text::trimmed(stderrText);
    if (reason.empty() && export_.stopped) reason = "the export was stopped";
    if (reason.empty())
      reason = exit.signal ? exit.describe()
               : exit.status != 0 ? "exit " + std::to_string(exit.status)
                                  : std::string("the run finished but no package was created");
    AppLog::write("export", "FAILED code=" + std::to_string(exit.status) + " built=" + (built ? "true" : "false") +
                                " \u2014 " + reason);
    setExporting(false);
    exportLog_.push_back("Failed: " + reason);
    emit exportLogChanged();
    return;
  }

  // Copying may take a while when the base weights ship inside the package.
  io_.async([this, serial, package, destination, name] {
    std::optional<std::string> copyError;
    std::string size;
    std::error_code ec;
    ExportStaging::clearUnfinished();
    if (fs::exists(fs::symlink_status(destination, ec))) {
      ExportError error(name);
      AppLog::write("export", "COPY FAILED \u2192 " + destination.string() + ": " + error.what());
      copyError = error.what();
    } else {
      try {
        copyExportPackage(package, destination);
        size = directorySize(destination);
        AppLog::write("export", "OK \u2192 " + destination.string() + " (" + size + ")");
      } catch (const std::exception& e) {
        AppLog::write("export", "COPY FAILED \u2192 " + destination.string() + ": " + e.what());
        copyError = base::errorText(e);
      }
    }
    onMain([this, serial, destination, size, copyError] {
      if (serial != export_.serial) return;
      setExporting(false);
      if (copyError) {
        exportLog_.push_back("Failed to save package: " + *copyError);
      } else {
        setExportedPackage(destination.string());
        setExportedSize(size);
        exportLog_.push_back("Saved to " + destination.string());
        exportLog_.push_back("Done.");
      }
      emit exportLogChanged();
    });
  });
}

std::optional<std::string> Engine::exportDestinationProblem(const fs::path& directory, const std::string& name) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(directory / name, ec))) return ExportError(name).what();
  // Whether the folder takes a new folder is known only by making one:
  // permission bits say nothing of a read-only mount, and root passes them.
  std::string probe = (directory / ".corvane-write-check-XXXXXX").string();
  if (char* made = ::mkdtemp(probe.data())) {
    ::rmdir(made);
    return std::nullopt;
  }
  const std::string reason = std::error_code(errno, std::system_category()).message();
  return "Can't save the package in " + base::textForMessage(directory.string(), 200) + ": " + reason +
         ". Choose a folder you can write to.";
}

void Engine::copyExportPackage(const fs::path& from, const fs::path& to) {
  // What a copy killed half-way left goes first: it may hold the name.
  ExportStaging::clearUnfinished();
  // Whatever stands there is someone else's: never copied into, replaced nor
  // removed. No missing parents either: the chosen folder must exist.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) throw ExportError(to.filename().string());
  // The copy is made under a staging name of its own beside the destination
  // and takes the package's name only when it is whole, so a copy stopped
  // half-way (the application killed) leaves no partial package under it.
  ExportStaging staging(to);
  std::error_code readError;
  fs::directory_iterator entries(from, readError);
  if (readError) throw fs::filesystem_error("could not read the built package", from, readError);
  for (const auto& entry : entries) {
    if (entry.path().filename() == ".build") continue;
    try {
      fs::copy(entry.path(), staging.path() / entry.path().filename(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (const fs::filesystem_error& e) {
      // The library names its own call and both ends; the user needs what
      // was being copied and where.
      throw fs::filesystem_error("could not copy " + entry.path().filename().string() + " into the package folder",
                                 to, e.code());
    }
  }
  try {
    // Never over a folder that appeared while the copy ran.
    base::FolderCalls calls = base::systemFolderCalls();
    calls.makeFolder = [&staging](const fs::path& folder) { return staging.claim(folder); };
    base::renameFolder(staging.path(), to, base::FolderRename::noReplace, calls);
  } catch (const fs::filesystem_error& e) {
    if (e.code().value() == EEXIST || e.code().value() == ENOTEMPTY) throw ExportError(to.filename().string());
    throw fs::filesystem_error("could not put the package folder in place", to, e.code());
  }
  staging.placed();
}

}  // namespace engine
