// Device models of the simulated phone and their registry.
//
// A device model is declared once, as data (a ModelType), in its own folder Host/Models/<Name>/ and registered
// there by a static registration:
//
//   namespace {
//   struct LampSettings { bool present = true; uint32_t level = 0; bool operator==(const LampSettings &) const = default; };
//   class Lamp : public korsim::Model { ... };            // the installed instance
//   const korsim::ModelType kLamp = {
//       .name = "lamp", .order = 500,
//       .sections = {{"lamp", korsim::SectionKind::Keys}},
//       .settings = korsim::SettingsFactory<LampSettings>(),
//       .parse = ParseLamp, .write = WriteLamp,
//       .install = [](korsim::Phone &phone, const korsim::ModelSettings &s) -> std::unique_ptr<korsim::Model> {...},
//   };
//   KORSIM_REGISTER_MODEL(kLamp);
//   }
//
// The machine (Phone) iterates the registry in `order` (then name): at construction it installs every model
// with its settings from the profile; each installed Model may map MMIO ranges, install protocols, add
// scheduler timers (Clock::scheduler()), drive interrupt lines and react to protocols that images install
// (OnProtocolInstalled). Models reach each other through the machine (Phone::FindModel<T>("name")), never
// through file-level globals.
//
// Profile: the profile file is a generic INI document (Ini.h). Each model claims its sections; the profile
// checks the section's shape (named, repeatable, key or list lines, duplicate keys) and hands each occurrence
// to the model's `parse`, which fills the model's typed settings and refuses bad keys and values with
// ctx.Fail(line, message) ("profile.ini:N: message"). `write` writes the sections back (with comment lines),
// `files` the files they name, and the settings compare with their operator== (ModelSettings::Equals). The
// typed settings are reached in code as profile.Settings<LampSettings>("lamp").
//
// Saving: a model that keeps state in a device directory writes it in Save(); it writes only what changed,
// each file through a temporary file and a rename (WriteFileIfChanged in Machine/FileWrite.h).
//
// Polling costs: a model's protocol functions call phone.clock().Charge(Scheduler::Poll::ProtocolCall, what)
// on entry, and phone.clock().scheduler().Progress(now) whenever their state changes on their own (Scheduler.h).
//
// Timeline: a model declares the timeline verbs it handles (ModelType::verbs); a [timeline] line
// "at 2 s press power for 3 s" reaches the model that declared "press" as OnTimeline(event) when virtual time
// comes to 2 s (Timeline.h).
//
// korsim options: a model declares the `korsim boot` options it owns (ModelType::options: name, argument, help
// line and the change it makes to the profile before the phone starts); korsim lists them in --help and
// applies them in the order given. Report: the lines a model prints as "korsim: <line>" at the end of a boot
// (Model::Report), after the end hooks and before the outcome line, which stays last.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Ini.h"

namespace korsim {

class Phone;
struct Profile;

// A model's typed settings, owned by the profile. Use SettingsFactory<T>() to make the ModelType's factory.
class ModelSettings {
 public:
  virtual ~ModelSettings() = default;
  virtual std::unique_ptr<ModelSettings> Clone() const = 0;
  virtual bool Equals(const ModelSettings &other) const = 0;
};

template <class T>
class TypedSettings : public ModelSettings {
 public:
  TypedSettings() = default;
  explicit TypedSettings(T value) : value(std::move(value)) {}
  std::unique_ptr<ModelSettings> Clone() const override { return std::make_unique<TypedSettings<T>>(value); }
  bool Equals(const ModelSettings &other) const override {
    auto *o = dynamic_cast<const TypedSettings<T> *>(&other);
    return o != nullptr && o->value == value;
  }
  T value{};
};

// The factory of a model's default settings (the built-in phone's).
template <class T>
std::function<std::unique_ptr<ModelSettings>()> SettingsFactory(T defaults = T{}) {
  return [defaults] { return std::make_unique<TypedSettings<T>>(defaults); };
}

enum class SectionKind {
  Keys,       // "key = value" lines
  List,       // one item a line (key empty)
};

struct SectionSpec {
  const char *name;        // the section's header word: [name] or [name ARGUMENT]
  SectionKind kind = SectionKind::Keys;
  bool named = false;      // the header carries an argument: [unit 3]
  bool repeatable = false; // may appear more than once (named sections: once per argument)
};

// One line of the timeline: at `atUs` microseconds of virtual time after power-on, `verb` with its words
// ("press", {"power", "for", "3", "s"}). `line` is where the profile has it (0 when a test added it).
struct TimelineEvent {
  uint64_t atUs = 0;
  std::string verb;
  std::vector<std::string> words;
  size_t line = 0;
  bool operator==(const TimelineEvent &o) const { return atUs == o.atUs && verb == o.verb && words == o.words; }
};

// A timeline verb of a model: its name, a usage line for error messages and help, and the check of the words
// after it (false with *error), so that a bad line is refused when the profile is read.
struct TimelineVerb {
  const char *name;
  const char *usage;
  bool (*check)(const std::vector<std::string> &words, std::string *error) = nullptr;
};

// An installed model: one consistent state moving with virtual time.
class Model {
 public:
  virtual ~Model() = default;
  // A timeline event with one of the model's verbs has come due (the scheduler runs it at its time).
  virtual void OnTimeline(const TimelineEvent &event) { (void)event; }
  // A protocol instance was installed (by an image, the platform or another model), before the install's
  // notifies run.
  virtual void OnProtocolInstalled(const EFI_GUID &protocol, void *interface, EFI_HANDLE handle) {
    (void)protocol;
    (void)interface;
    (void)handle;
  }
  // An image of the boot has returned from its entry (successfully or not).
  virtual void OnImageStarted(const std::string &image) { (void)image; }
  // Lines for the end of a boot's log (each printed as "korsim: <line>"), nothing by default.
  virtual void Report(std::vector<std::string> *lines) const { (void)lines; }
  // Writes what the model keeps into the device directory (only what changed). False with *error on failure.
  virtual bool Save(const std::filesystem::path &dir, std::string *error) {
    (void)dir;
    (void)error;
    return true;
  }
};

// A `korsim boot` option of a model: "--press" with its argument's name ("KEY@TIME", nullptr for none), its
// help line, and the change it makes to the profile before the phone starts (false with *error).
struct ModelOption {
  const char *name;
  const char *argument;
  const char *help;
  bool (*apply)(Profile &profile, const std::string &argument, std::string *error) = nullptr;
};

// Where a profile is written from and to (Profile::Save): `from` is the directory the profile was read from,
// empty for the built-in phone.
struct WriteContext {
  std::filesystem::path from;
  std::filesystem::path to;
};

struct ModelType {
  const char *name = "";  // the model's name: "storage", "gpio" (also the key of its settings)
  int order = 0;          // installation order, lower first; equal orders install by name
  std::vector<SectionSpec> sections;
  // The settings of a profile that does not mention the model (a default-constructed Profile).
  std::function<std::unique_ptr<ModelSettings>()> settings;
  // Adds what the built-in phone has beyond those defaults (its units, straps, configuration keys).
  void (*builtin)(ModelSettings &settings) = nullptr;
  // Reads one occurrence of one of the model's sections into the settings (entries already split, see Ini.h).
  bool (*parse)(const IniSection &section, ModelSettings &settings, ParseContext &ctx) = nullptr;
  // Checks what depends on more than one section, once the whole profile is read.
  bool (*check)(ModelSettings &settings, ParseContext &ctx) = nullptr;
  // Writes the model's sections (with comment lines) so that they read back equal; refuses, with *error,
  // settings that would not. Writes no file.
  bool (*write)(const ModelSettings &settings, IniWriter &out, std::string *error) = nullptr;
  // Writes the files the settings name into ctx.to (copies from ctx.from, or the built-in phone's content).
  bool (*files)(const ModelSettings &settings, const WriteContext &ctx, std::string *error) = nullptr;
  // Installs the model on the phone; nullptr when the settings leave it out.
  std::unique_ptr<Model> (*install)(Phone &phone, const ModelSettings &settings) = nullptr;
  // The timeline verbs the model handles.
  std::vector<TimelineVerb> verbs;
  // The korsim boot options the model owns.
  std::vector<ModelOption> options;
};

// The registry: every ModelType registered in this program, in installation order.
void RegisterModel(const ModelType *type);
const std::vector<const ModelType *> &RegisteredModels();
const ModelType *FindModelType(const std::string &name);
// The model type that declared a timeline verb, nullptr when none did (*verb receives the declaration).
const ModelType *FindTimelineVerb(const std::string &name, const TimelineVerb **verb = nullptr);
// The korsim option of that name ("--press") of any registered model, nullptr when none has it.
const ModelOption *FindModelOption(const std::string &name);

#define KORSIM_MODEL_CONCAT2(a, b) a##b
#define KORSIM_MODEL_CONCAT(a, b) KORSIM_MODEL_CONCAT2(a, b)
// Registers a ModelType (a namespace-scope object) at program start.
#define KORSIM_REGISTER_MODEL(type)                                                               \
  [[maybe_unused]] static const bool KORSIM_MODEL_CONCAT(kRegistered_, __LINE__) = [] {          \
    ::korsim::RegisterModel(&(type));                                                             \
    return true;                                                                                  \
  }()

}  // namespace korsim
