// korsim: the command-line front end of the simulated phone.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Actor.h"
#include "DeviceShow.h"
#include "Phone.h"

namespace {

// Only the fixed part of the help. main prints RegistryHelp() right after it, so actors, model
// options and timeline verbs come from the registries and need no entry here. The commands, the
// options of korsim itself and the exit statuses are written by hand and must be kept in step with
// main and Boot.
const char kHelp[] =
    "usage: korsim <command> [options]\n"
    "\n"
    "Runs the firmware's images on a simulated phone.\n"
    "\n"
    "commands:\n"
    "  boot [--device DIR] [--image-dir DIR] [--actor NAME]... [MODEL OPTION]...\n"
    "      Boots a phone: dispatches every image of the device's dispatch list in order, then calls the boot\n"
    "      manager. The serial log streams to standard output, with the simulated phone's own lines prefixed\n"
    "      \"korsim:\"; the last line is the outcome: \"korsim: boot ended in <image>\", \"korsim: powered off:\n"
    "      <reason>\", \"korsim: reset: <type>[, data \"<text>\"[, binary <hex>]]\" or \"korsim: halted: <reason>\".\n"
    "      What the images write to the console shows as \"korsim: conout: <line>\" and \"korsim: stderr: <line>\".\n"
    "      Without --device it boots the built-in default phone and keeps nothing. With --device it boots the\n"
    "      device directory DIR (its profile.ini and the files beside it) and writes back what the boot\n"
    "      changed (the non-volatile variables and the storage units' image files, each file only when its\n"
    "      contents changed, through a temporary file and a rename), so boots can follow one another.\n"
    "      The models' options (below) change the profile for this boot before the phone starts; a model's\n"
    "      report lines (\"korsim: <model>: ...\") come just before the outcome line.\n"
    "      Every image of the dispatch list must be in the image folder: a missing one, a bad profile or an\n"
    "      image folder without images is exit status 1, and nothing is written back.\n"
    "  device new DIR\n"
    "      Writes the built-in default phone out as a device directory: DIR/profile.ini and the files it names.\n"
    "      DIR must not exist or be empty.\n"
    "  device show DIR\n"
    "      Prints what the device directory DIR holds, read from its files alone (nothing is booted):\n"
    "      - per unit (\"unit N: FILE, B blocks of S bytes\"): the state of the protective MBR and of the primary\n"
    "        and backup GPT (\"good\", \"header CRC fails\", \"entry array CRC fails\" or \"damaged: <reason>\"),\n"
    "        then the partitions of the copy the firmware reads (the primary when good, else the backup): index,\n"
    "        name, first LBA, size in blocks (a last entry that grows counts to the last usable LBA), type GUID,\n"
    "        attributes in hex and the A/B byte (bits 48-55) as \"priority=P active=A retry=R unbootable=U\"\n"
    "        (\"-\" when it is zero);\n"
    "      - per utag space (\"config\" from \"utags\", else \"utagsBackup\"; \"hw\" from \"hw\"): the copy read\n"
    "        (\"primary\", \"backup\" or \"none: <reason>\"), each copy's state, the space flags and the utags:\n"
    "        name, type (the name's suffix, \"raw\" without one), flags and value;\n"
    "      - the non-volatile variables of the directory's variable file: name, GUID, attributes, size, value.\n"
    "      A value is quoted text when its bytes are printable ASCII (a final NUL is not shown), else hex.\n"
    "      Columns are separated by two or more blanks. A damaged table or image is shown as such and the rest\n"
    "      is still shown; no such directory or a profile that does not load ends with status 1.\n"
    "  help, --help\n"
    "      Shows this text.\n"
    "\n"
    "options:\n"
    "  --device DIR     the device directory to boot (boot)\n"
    "  --image-dir DIR  where the images (<Name>.so) are; default $KORSIM_IMAGE_DIR, else the build's images\n"
    "  --actor NAME     runs the actor NAME once dispatch has finished (boot; may be given more than once)\n"
    "\n"
    "exit status: 0 the boot ended in an image, 1 korsim could not run, 2 powered off, 3 reset, 4 halted.\n";

// The actors and the timeline verbs this korsim has, for --help.
std::string RegistryHelp() {
  std::string text = "\nactors (--actor NAME, or \"at TIME run NAME\" in the profile's [timeline]):\n";
  for (const korsim::ActorType *type : korsim::RegisteredActors()) {
    // snprintf cuts the line at 255 characters. With a name of up to 14 characters, the indent,
    // padding, blank and newline take 18, which leaves 237 for the help text; a longer one would
    // lose its end and the newline with it.
    char line[256];
    std::snprintf(line, sizeof line, "  %-14s %s\n", type->name, type->help);
    text += line;
  }
  text += "\nboot options of the models:\n";
  for (const korsim::ModelType *type : korsim::RegisteredModels()) {
    for (const korsim::ModelOption &option : type->options) {
      // A null argument marks an option that takes no value, so only its name is shown. Boot uses
      // the same test to decide whether to consume the next word.
      std::string head = std::string(option.name) + (option.argument ? " " + std::string(option.argument) : "");
      text += "  " + head + "  (" + type->name + ")\n      " + option.help + "\n";
    }
  }
  text += "\ntimeline lines of the profile's [timeline] section: at TIME VERB ... (TIME: a number and us, ms, s or min)\n";
  for (const korsim::ModelType *type : korsim::RegisteredModels()) {
    for (const korsim::TimelineVerb &verb : type->verbs) text += "  at TIME " + std::string(verb.usage) + "\n";
  }
  return text;
}

// Reports a command line that cannot be run and hands back the exit status, so that callers can
// write "return Usage(...)". The message is printed before the call returns, which is why callers
// may pass c_str() of a temporary string.
int Usage(const char *message) {
  std::fprintf(stderr, "korsim: %s\n(korsim --help explains the commands)\n", message);
  return korsim::kExitUsage;
}

int DeviceNew(const std::filesystem::path &dir) {
  std::error_code ec;
  // The error_code overloads keep a file system error from throwing. If is_empty itself fails it
  // returns false, so a path that cannot be inspected is refused like a full directory and nothing
  // is written into it.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec)) {
    std::fprintf(stderr, "korsim: %s exists and is not empty\n", dir.c_str());
    return korsim::kExitUsage;
  }
  std::filesystem::create_directories(dir, ec);
  // The error code is tested rather than the return value, because create_directories also returns
  // false when the directory is already there, which is allowed here as long as it is empty.
  if (ec) {
    std::fprintf(stderr, "korsim: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return korsim::kExitUsage;
  }
  std::string error;
  if (!korsim::Profile::BuiltinDefault().Save(dir, &error)) {
    std::fprintf(stderr, "korsim: %s\n", error.c_str());
    return korsim::kExitUsage;
  }
  std::printf("korsim: wrote the default phone to %s\n", dir.c_str());
  return 0;
}

// Works in a fixed order: parse all words, load the profile, apply the model options, check the
// images, then build and start the phone. Every early return comes before the write-back is
// registered, so a refused boot leaves the device directory as it was.
int Boot(const std::vector<std::string> &args) {
  std::filesystem::path device;
  std::vector<std::string> actors;
  std::vector<std::pair<const korsim::ModelOption *, std::string>> modelOptions;
  for (size_t i = 0; i < args.size(); i++) {
    // An option that needs a value matches only when another word follows. A trailing "--device"
    // therefore falls through this chain and, unless a model registers that name, ends as "unknown
    // boot option --device".
    if (args[i] == "--device" && i + 1 < args.size()) {
      device = args[++i];
    } else if (args[i] == "--actor" && i + 1 < args.size()) {
      actors.push_back(args[++i]);
      if (korsim::FindActorType(actors.back()) == nullptr) {
        return Usage(("no actor named " + actors.back()).c_str());
      }
    } else if (args[i] == "--image-dir" && i + 1 < args.size()) {
      // The folder is handed on through the environment, not as a parameter. The final 1 replaces
      // a value inherited from the shell, so the option wins over it; this has to happen before
      // CheckImages and the phone look for images.
      setenv("KORSIM_IMAGE_DIR", args[++i].c_str(), 1);
    } else if (const korsim::ModelOption *option = korsim::FindModelOption(args[i]);
               option != nullptr && (option->argument == nullptr || i + 1 < args.size())) {
      // Only collected here, since --device may still follow and loading it replaces the whole
      // profile, which would drop a change made now.
      modelOptions.push_back({option, option->argument ? args[++i] : std::string()});
    } else {
      return Usage(("unknown boot option " + args[i]).c_str());
    }
  }
  korsim::Profile profile = korsim::Profile::BuiltinDefault();
  if (!device.empty()) {
    std::string error;
    auto loaded = korsim::Profile::Load(device, &error);
    if (!loaded) {
      std::fprintf(stderr, "korsim: %s\n", error.c_str());
      return korsim::kExitUsage;
    }
    profile = *loaded;
  }
  // Applied in command-line order on top of the loaded or built-in profile, so a later option sees
  // what earlier ones changed.
  for (const auto &[option, argument] : modelOptions) {
    std::string error;
    if (!option->apply(profile, argument, &error)) return Usage(error.c_str());
  }
  std::string missing;
  if (!korsim::Phone::CheckImages(profile, &missing)) {
    std::fprintf(stderr, "korsim: %s\n", missing.c_str());
    return korsim::kExitUsage;
  }
  // Line buffering makes each finished line appear at once even when stdout is a pipe or a file.
  // It must be set before anything is written to the stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  korsim::Phone phone(profile);
  phone.SetHostLog(stdout);
  phone.SetOutcomeStream(stdout);
  phone.platform().SetEcho(stdout);
  for (const std::string &actor : actors) phone.actors().AfterDispatch(actor);
  if (!device.empty()) {
    // Registered before the boot because no code in this function runs after it. The lambda holds
    // the phone by reference and its own copy of the directory path. A failed save is reported and
    // the remaining models are still saved; the outcome is not altered here.
    phone.OnEnd([&phone, device](const korsim::Outcome &) {
      std::string error;
      std::filesystem::path store = device / phone.profile().variableStore;
      if (!phone.variables().Save(store, &error)) {
        std::fprintf(stdout, "korsim: could not write back %s: %s\n", store.c_str(), error.c_str());
      }
      for (const auto &[name, model] : phone.Models()) {
        if (!model->Save(device, &error)) {
          std::fprintf(stdout, "korsim: could not write back the %s model: %s\n", name.c_str(), error.c_str());
        }
      }
    });
  }
  phone.HostLog("korsim: booting %s phone \"%s\"\n", device.empty() ? "the built-in" : device.c_str(),
                profile.name.c_str());
  // Must not return: the function is declared int but has no return statement after this call, so
  // the process has to end, with its exit status, from inside the phone.
  phone.Boot();
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return Usage("no command given");
  }
  // Help is recognised only as the first word; "korsim boot --help" goes to Boot, which treats it
  // as a boot option.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kHelp, stdout);
    std::fputs(RegistryHelp().c_str(), stdout);
    return 0;
  }
  if (args[0] == "boot") {
    return Boot(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args[0] == "device") {
    // The count includes "device" itself, so exactly one DIR is accepted; a missing or extra word
    // reaches the usage message below.
    if (args.size() == 3 && args[1] == "new") {
      return DeviceNew(args[2]);
    }
    if (args.size() == 3 && args[1] == "show") {
      return korsim::ShowDevice(args[2], stdout, stderr);
    }
    return Usage("usage: korsim device new DIR | korsim device show DIR");
  }
  return Usage(("unknown command " + args[0]).c_str());
}
