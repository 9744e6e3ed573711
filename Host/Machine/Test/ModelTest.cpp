// The machine's model registry: a model declared in a test registers itself, is installed on every phone with
// its settings, is found through the machine, reads and writes its own profile section, and hears of the
// protocols that images install.
#include <gtest/gtest.h>

#include <vector>

#include "Phone.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

// The defaults describe a lamp that is installed, so a test that changes only the level still gets
// one. The defaulted comparison lets the tests compare parsed settings as a whole.
struct LampSettings {
  bool present = true;
  uint64_t level = 3;
  bool operator==(const LampSettings &) const = default;
};

EFI_GUID kSwitchGuid = {0x6C616D70, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};

class Lamp : public Model {
 public:
  explicit Lamp(uint64_t level) : level(level) {}
  // Called for other protocols too, hence the GUID filter. Only the interface pointers are kept,
  // in order of installation; the lamp does not own what they point to.
  void OnProtocolInstalled(const EFI_GUID &protocol, void *interface, EFI_HANDLE) override {
    if (GuidEqual(protocol, kSwitchGuid)) switches.push_back(interface);
  }
  uint64_t level;
  std::vector<void *> switches;
};

bool SetPresent(LampSettings &s, const IniEntry &e, ParseContext &ctx) {
  if (!ini::ParseBool(e.value, &s.present)) return ctx.Fail(e.line, "expected true or false for present");
  return true;
}
bool SetLevel(LampSettings &s, const IniEntry &e, ParseContext &ctx) {
  // The range test reads the number just parsed, so it has to come second. A value of 12 parses
  // but is refused, and e.line puts the line of the entry into the message.
  if (!ini::ParseNumber(e.value, &s.level) || s.level > 9) return ctx.Fail(e.line, "level must be 0 to 9");
  return true;
}
// A key missing from this table is refused as unknown, as the test with colour shows. A new
// setting needs an entry here and a matching line in the write function.
constexpr ini::Key<LampSettings> kKeys[] = {{"present", SetPresent}, {"level", SetLevel}};

// The callbacks receive the settings as the untyped base and cast them without a check. That holds
// only while the settings factory names the same type as the casts, so change them together.
const ModelType kLamp = {
    .name = "testlamp",
    .order = 900,
    .sections = {{"testlamp", SectionKind::Keys}},
    .settings = SettingsFactory<LampSettings>(),
    .parse = [](const IniSection &s, ModelSettings &any, ParseContext &ctx) {
      return ini::ApplyKeys(s, static_cast<TypedSettings<LampSettings> &>(any).value, kKeys, ctx);
    },
    .write = [](const ModelSettings &any, IniWriter &out, std::string *) {
      const LampSettings &s = static_cast<const TypedSettings<LampSettings> &>(any).value;
      out.Section("testlamp", "A lamp of the model registry's test.");
      // The names written here must match kKeys, or the text could not be parsed back into an
      // equal profile.
      out.Bool("present", s.present);
      out.Key("level", s.level);
      return true;
    },
    .install = [](Phone &, const ModelSettings &any) -> std::unique_ptr<Model> {
      const LampSettings &s = static_cast<const TypedSettings<LampSettings> &>(any).value;
      // Returning null is how a model declines installation; FindModel then gives nullptr for its
      // name.
      if (!s.present) return nullptr;
      return std::make_unique<Lamp>(s.level);
    },
};
KORSIM_REGISTER_MODEL(kLamp);

TEST(ModelRegistry, ModelsAreRegisteredInInstallationOrder) {
  const std::vector<const ModelType *> &models = RegisteredModels();
  ASSERT_NE(FindModelType("testlamp"), nullptr);
  // Comparing neighbours is enough to prove the whole list sorted. Equal orders are allowed.
  for (size_t i = 1; i < models.size(); i++) EXPECT_LE(models[i - 1]->order, models[i]->order) << models[i]->name;
  for (const char *name : {"powerhold", "platform", "bootconfig", "emmcindicator", "storage", "kernel", "smem",
                           "memcardinfo", "gpio"}) {
    EXPECT_NE(FindModelType(name), nullptr) << name;
  }
}

TEST(ModelRegistry, AModelIsInstalledWithItsSettingsAndHearsOfInstalledProtocols) {
  Profile profile = testing::BarePhone();
  profile.Settings<LampSettings>("testlamp").level = 7;
  Phone phone(profile);
  Lamp *lamp = phone.FindModel<Lamp>("testlamp");
  ASSERT_NE(lamp, nullptr);
  EXPECT_EQ(lamp->level, 7u);
  EXPECT_EQ(phone.FindModel<Lamp>("gpio"), nullptr) << "another model is not a lamp";
  int first = 1, second = 2;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(phone.core().InstallProtocolInterface(&handle, kSwitchGuid, &first), EFI_SUCCESS);
  // With a null handle the core creates a new one. Keeping the first handle would fail, since UEFI
  // refuses the same protocol twice on one handle.
  handle = nullptr;
  ASSERT_EQ(phone.core().InstallProtocolInterface(&handle, kSwitchGuid, &second), EFI_SUCCESS);
  EXPECT_EQ(lamp->switches, (std::vector<void *>{&first, &second}));
}

TEST(ModelRegistry, AModelLeftOutByItsSettingsIsNotInstalled) {
  Profile profile = testing::BarePhone();
  profile.Settings<LampSettings>("testlamp").present = false;
  Phone phone(profile);
  EXPECT_EQ(phone.FindModel<Lamp>("testlamp"), nullptr);
}

TEST(ModelRegistry, AModelReadsAndWritesItsOwnSectionWithoutTheProfileKnowingIt) {
  std::string error;
  std::optional<Profile> p = Profile::Parse("[testlamp]\nlevel = 5\npresent = no\n", "", &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->Settings<LampSettings>("testlamp"), (LampSettings{false, 5}));
  std::optional<std::string> text = p->Text(&error);
  ASSERT_TRUE(text) << error;
  std::optional<Profile> again = Profile::Parse(*text, "", &error);
  ASSERT_TRUE(again) << error;
  // Compares the entire profile, so a setting of another model that got lost or changed in the
  // written text would fail here too.
  EXPECT_EQ(*again, *p);
  EXPECT_FALSE(Profile::Parse("[testlamp]\n\nlevel = 12\n", "", &error));
  EXPECT_EQ(error, "profile.ini:3: level must be 0 to 9");
  EXPECT_FALSE(Profile::Parse("[testlamp]\ncolour = red\n", "", &error));
  EXPECT_EQ(error, "profile.ini:2: unknown key 'colour' in [testlamp]");
}

}  // namespace
}  // namespace korsim
