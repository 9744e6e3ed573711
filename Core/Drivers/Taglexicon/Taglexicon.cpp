// Taglexicon: the utag dictionary. Registers one descriptor per known utag of space "config" with the utags
// store; a space-0 utag can be written, and read as text, only when its descriptor accepts the value.
#include <Uefi.h>

#include <Library/UtagsLib.h>

#include <Library/UtagValidators.h>

// Gives the utags store its rules for the known config utags when the driver starts. Each row of a
// constant table pairs a utag name with a validator, the text that validator works with and a
// description; three macros build the rows for booleans, patterns and integers. The entry point
// walks the table once, from top to bottom, and hands each row to the store as a descriptor. No
// value is judged here: the validator runs when the store has a value to check, and it gets the
// row's argument as its context.
typedef struct {
  CONST CHAR8 *Name;
  // NULL means the utag has no check of its own. "fti" uses this because its value is binary, so
  // neither a pattern nor a type fits it.
  UtagValidateFn Validate;
  CONST CHAR8 *Argument;  // the validator's Context: a pattern or an integer type name
  CONST CHAR8 *Description;
} DictionaryEntry;

// The argument is NULL because the type is fixed: the value must be one byte and the utag must be
// named with the suffix ":bool".
#define BOOL_ENTRY(Name, Description) {Name, validate_bool_utag, NULL, Description}
// The pattern is searched for in the text, not matched against the whole of it, so a pattern that
// must cover the full value needs its own ^ and $. With alternatives each branch needs both, as in
// "^test$|^no_eprom$", because | binds more loosely than the anchors.
#define PATTERN_ENTRY(Name, Pattern, Description) {Name, validate_regex_utag, Pattern, Description}
// Type is compared with the suffix of the utag's name, so "BootCycleCount:ulong" passes with
// "ulong" and "BootCycleCount:long" does not, although both values are eight bytes.
#define INTEGER_ENTRY(Name, Type, Description) {Name, validate_integer_utag, Type, Description}

// The class includes the blank but no tab, line break or other control character. The bound counts
// characters without the terminator, so the longest value takes 256 bytes in the store.
#define ANY_PRINTABLE_255 "^[[:print:]]{1,255}$"
#define ALNUM_31 "^[[:alnum:]]{1,31}$"
// The hyphen stands first in the brackets so that it means itself; between two characters it would
// form a range.
#define SKU_15 "^[-[:alnum:]]{1,15}$"
#define HEX_32 "^[[:xdigit:]]{32}$"
#define LOG_LEVEL "^[DIECX]$"
// Five pairs that end in a colon, then a sixth without one. It carries no anchors because
// "wifi_mac" joins two copies around a comma, and a ^ or $ inside would keep the second copy from
// matching. The result is that text around an address is accepted too.
#define MAC_ADDRESS "([[:xdigit:]]{2}:){5}([[:xdigit:]]{2})"
// This must stay a macro that expands to a string literal, since the descriptions join it to their
// neighbouring literals at compile time. Its letters have to agree with the class in LOG_LEVEL.
#define LOG_LEVEL_LETTERS \
  "X emergency messages only, C adds critical, E error, I informational, D debug messages"

// Row order is registration order, and the unit test compares it row by row. Rows without a macro
// have a validator that takes no argument, or none at all. In "factory_kill_timeout" the optional
// first digit excludes zero, so 5 and 59 pass while 05 does not, and 100 needs its own branch.
// "kernel.version" repeats up to 511 times, more than the 255 POSIX guarantees, so the regex
// library must allow larger bounds.
static CONST DictionaryEntry mDictionary[] = {
    BOOL_ENTRY("ab_auto_recovery", "Auto recovery from no bootable A/B slot? (TRUE|FALSE)"),
    PATTERN_ENTRY("barcode", ALNUM_31, "Device serial number\n(used interchangably with 'serialno')"),
    BOOL_ENTRY("bare_board", "Bare board without peripherals? (TRUE|FALSE)\n"
                             "Unnecessary initialisations, such as the display, are skipped"),
    PATTERN_ENTRY("version.baseband", ANY_PRINTABLE_255,
                  "Modem release version\n(automatically updated on each boot)"),
    PATTERN_ENTRY("battery", "^test$|^no_eprom$", "Battery detection control\n(test|no_eprom)"),
    PATTERN_ENTRY("battid", "^[[:alnum:]]{1,15}$",
                  "Battery Installed in Device\n(To contain the Serial Number of the Battery Cell)"),
    INTEGER_ENTRY("BootCycleCount", "ulong", "To record the number of boot cycles."),
    PATTERN_ENTRY("BootCycleSuccess", ANY_PRINTABLE_255, "To record the index of last successful boot cycle."),
    PATTERN_ENTRY("bootmode", "^fastboot$|^factory$|^bp-tools$|^vexa$|^normal$|^$",
                  "Force a boot mode\n(fastboot|factory|bp-tools|vexa|normal)"),
    PATTERN_ENTRY("bt_mac", MAC_ADDRESS, "Bluetooth Mac Address."),
    PATTERN_ENTRY("ro.build.fingerprint", ANY_PRINTABLE_255,
                  "Software build fingerprint\n(automatically updated on each boot)"),
    PATTERN_ENTRY("build_vars", "^[[:alpha:]]{1,31}$",
                  "Mechanical build variation of the product (a colour name)\nfor user-space applications to read"),
    PATTERN_ENTRY("ro.build.version.vexa", ANY_PRINTABLE_255,
                  "VEXA meta build ID\n(automatically updated on each boot)"),
    PATTERN_ENTRY("carrier", ALNUM_31, "Carrier ID\n(the carrier IDs are listed on the carrier web page)"),
    PATTERN_ENTRY("carrier_sku", SKU_15,
                  "Device stock-keeping unit for Carrier\n(less or equal than 15 alphanumeric or hyphen characters)"),
    BOOL_ENTRY("charger_disable", "Disable charger mode? (TRUE|FALSE)"),
    PATTERN_ENTRY("cmdl", ANY_PRINTABLE_255,
                  "Kernel command line overlay\n(option=value adds or modifies an option, -option removes it)"),
    {"console", validate_console_utag, NULL,
     "Kernel console log configuration\n(enable or TRUE: default settings, disable or FALSE,\n"
     "or a configuration such as ttyKSV0 or ttyKSV0,115200,n8)"},
    BOOL_ENTRY("cont_splash", "Display continuous splash screen before the kernel? (TRUE|FALSE)\n"
                              "(enabled by default when a panel is attached)"),
    PATTERN_ENTRY("cust_md5", HEX_32, "Tailorly customization MD5\n(32 hexadecimal digits)"),
    BOOL_ENTRY("dap_flashing", "(lab function)\nIndicate if flashing dap partition is enabled.\n(TRUE|FALSE)"),
    PATTERN_ENTRY("date", "^[[:digit:]]{2}-[[:digit:]]{2}-[[:digit:]]{4}$", "Date of manufacture\n(mm-dd-yyyy)"),
    BOOL_ENTRY("disable-reset", "Disable the power key hardware reset? (TRUE|FALSE)\n"
                                "(lets automated RF tests hold the power key without reboot cycles)"),
    PATTERN_ENTRY("display", "^primary:0$|^secondary:0$",
                  "Display panel command line control\n(primary:0 or secondary:0 disables that panel's command line)"),
    PATTERN_ENTRY("dt_node_offsets", "^[=/[:alnum:]]{1,127}$",
                  "Offsets of the kernel device tree nodes\nthat the boot loader accesses"),
    BOOL_ENTRY("enable_dump_gpt", "Indicate if the oem command to dump gpt is enabled (TRUE|FALSE)"),
    BOOL_ENTRY("esd", "Electrostatic discharge detection and recovery in the kernel display driver? (TRUE|FALSE)\n"
                      "(enabled by default when a panel is attached)"),
    PATTERN_ENTRY("factory_kill_timeout", "^(100|[1-9]?[0-9])$",
                  "Seconds until shutdown in factory mode when USB is disconnected\n"
                  "(0: at once, 1 to 100: after that many seconds; off by default)"),
    PATTERN_ENTRY("fsg-id", "^[_[:alnum:]]{1,31}$", "FSG ID\n(the FSG IDs are listed on the FSG web page)"),
    {"fti", NULL, NULL, "Factory tracking information in binary format\n(not configurable via 'fastboot oem config')"},
    PATTERN_ENTRY("iccid", ALNUM_31, "Device ICCID"),
    {"imei", validate_imei_utag, NULL, "Device IMEI\n(15 decimal digits including the correct checksum)"},
    {"imei2", validate_imei_utag, NULL, "Device IMEI2\n(15 decimal digits including the correct checksum)"},
    PATTERN_ENTRY("kernel.version", "^[[:print:]]{1,511}$", "kernel version string\n(automatically updated on each boot)"),
    INTEGER_ENTRY("LogfsResetNumber", "ulong", "To record when logfs is re-created."),
    PATTERN_ENTRY("loglevel.ram", LOG_LEVEL,
                  "RAM log level (" LOG_LEVEL_LETTERS ")\nRAM logs are saved to the log partition at checkpoints"),
    PATTERN_ENTRY("loglevel.uart", LOG_LEVEL, "UART (serial) log level\n(" LOG_LEVEL_LETTERS ")"),
    PATTERN_ENTRY("loglevel.ui", LOG_LEVEL, "On-screen log level\n(" LOG_LEVEL_LETTERS ")"),
    PATTERN_ENTRY("md5-clogo", HEX_32, "MD5 checksum of clogo image."),
    PATTERN_ENTRY("meid", "^[[:xdigit:]]{14}$|^[[:digit:]]{18}$", "Device MEID\n(14 hexadecimal or 18 decimal digits)"),
    PATTERN_ENTRY("memtest_blocks", "^[[:digit:]]{1,7}$",
                  "Number of memory blocks allocated to memtest automation\n  0 - auto-allocate"),
    PATTERN_ENTRY("memtest_cycles", "^[[:digit:]]{1,7}$", "Number of cycles in memtest automation\n  0 - infinite"),
    PATTERN_ENTRY("memtest_mode", "^auto$", "Memtest mode\n  auto - automation"),
    PATTERN_ENTRY("num-sims", "^[1234]$", "Number of SIM slots\n(Set in the range 1 to 4)"),
    BOOL_ENTRY("parallel_flash", "Enable/disable fastboot parallel flash (TRUE|FALSE)"),
    PATTERN_ENTRY("ro.carrier", ALNUM_31, "ro.carrier value passed from kernel\n(automatically updated on each boot)"),
    PATTERN_ENTRY("serialno", ALNUM_31, "Device serial number\n(used interchangably with 'barcode')"),
    BOOL_ENTRY("skip_longpress", "Skip the power key long-press feature? (TRUE|FALSE)\n"
                                 "(a warning text is then shown on the logo)"),
    BOOL_ENTRY("skip_orange", "Skip the verified boot orange warning screen? (TRUE|FALSE)\n"
                              "(only on a non-secure phone; a warning text is then shown on the logo)"),
    PATTERN_ENTRY("sku", SKU_15, "Device stock-keeping unit\n(less or equal than 15 alphanumeric or hyphen characters)"),
    INTEGER_ENTRY("sod.offset", "ullong",
                  "SOD header offset\n(used internaly by bootloader to track SOD header across wipeburn boundaries)"),
    INTEGER_ENTRY("time.offset", "llong", "UTC time offset in seconds since Epoch\n(automatically updated on each boot)"),
    PATTERN_ENTRY("wifi_mac", MAC_ADDRESS "(," MAC_ADDRESS "){0,1}", "WIFI Mac Address(es)."),
};

// Adding or removing a row stops the build until this number is changed too, a reminder that the
// test's copy of the table needs the same change.
static_assert(ARRAY_SIZE(mDictionary) == 53, "the dictionary has 53 entries");

EFI_STATUS TaglexiconEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  // A failed registration leaves that utag without a descriptor; the others still go in.
  for (UINTN i = 0; i < ARRAY_SIZE(mDictionary); i++) {
    CONST DictionaryEntry *Entry = &mDictionary[i];
    // The NULL is the descriptor's Format, which no entry uses, and Argument becomes its Context.
    // The casts drop const only to fit the parameter types: the pointers lead to string literals,
    // which must not be written to.
    UtagsRegisterDescriptor(UTAG_SPACE_CONFIG, (CHAR8 *)Entry->Name, (CHAR8 *)Entry->Description, Entry->Validate,
                            NULL, (VOID *)Entry->Argument);
  }
  // Success is returned whatever the registrations gave. UEFI unloads a driver whose entry point
  // returns an error, and the table and its strings would leave memory with it.
  return EFI_SUCCESS;
}
