// Reading a scenario from JSON. Every object is read strictly: a key the loader does not know is an error, so
// that a misspelt setting cannot pass unnoticed and leave a test running against a drive it did not describe.
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/sim-drive/hex.h"
#include "platform/sim-drive/scenario.h"

namespace kalibrex::sim_drive {

namespace {

using nlohmann::json;

// Upper bound for every delay_s field, one day in seconds.
constexpr double kMaxDelaySeconds = 86400;

// Prefixes the message with the field's JSON path, or gives the bare message when the path is
// empty, as for invalid JSON.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where.empty() ? what : where + ": " + what);
}

// Accepts a non-negative JSON integer, or a string of "0x" followed by up to 16 hex digits. An odd
// digit count gets a leading zero so ParseHex can pair the digits: "0x1F3" becomes bytes 01 F3.
// Negative or fractional numbers, "0X" and a bare "0x" all fail.
std::uint64_t WholeNumber(const json& value, const std::string& where, std::uint64_t max) {
  std::uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_string() && value.get<std::string>().starts_with("0x")) {
    const std::string digits = value.get<std::string>().substr(2);
    const auto bytes = digits.size() % 2 ? ParseHex("0" + digits) : ParseHex(digits);
    if (!bytes || bytes->empty() || bytes->size() > 8) Fail(where, "expected a whole number");
    // Big-endian accumulation: 01 F3 gives (0x01 << 8) | 0xF3 = 499. The 8-byte limit keeps the
    // shifts within 64 bits.
    for (std::uint8_t b : *bytes) number = number << 8 | b;
  } else {
    Fail(where, "expected a whole number (decimal, or a string \"0x..\")");
  }
  // Checked after parsing, so max caps the hex form too: Byte rejects "0x100".
  if (number > max) Fail(where, "greater than " + std::to_string(max));
  return number;
}

// The fields of one JSON object.
class Fields {
 public:
  // Wraps one JSON object and its dotted path. Every getter records its key, so Finish, called
  // after all getters, rejects keys that nothing asked for. It holds a reference, so the parsed
  // document must outlive it.
  Fields(const json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) Fail(path_, "expected an object");
  }

  std::string PathOf(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  // Looks a key up without marking it known; a key that is only tested here still trips Finish
  // unless a getter also reads it.
  bool Has(const std::string& key) const { return value_.contains(key); }

  // The only place keys are recorded as known. A missing key gives nullptr, and the getters then
  // return their fallback.
  const json* Find(const std::string& key) {
    known_.insert(key);
    const auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  // The fallback is returned without checking it against max, so callers pass one within range.
  std::uint64_t Number(const std::string& key, std::uint64_t fallback, std::uint64_t max) {
    const json* value = Find(key);
    return value ? WholeNumber(*value, PathOf(key), max) : fallback;
  }
  std::uint8_t Byte(const std::string& key, std::uint8_t fallback) {
    return static_cast<std::uint8_t>(Number(key, fallback, 0xFF));
  }
  // The 0 fallback is never used, since a missing key has already failed.
  std::uint8_t RequiredByte(const std::string& key) {
    if (!Has(key)) Fail(PathOf(key), "missing");
    return Byte(key, 0);
  }

  // Accepts integers or fractions from 0 to kMaxDelaySeconds; an absent key means no delay.
  double Seconds(const std::string& key) {
    const json* value = Find(key);
    if (!value) return 0;
    if (!value->is_number() || !(value->get<double>() >= 0 && value->get<double>() <= kMaxDelaySeconds)) {
      Fail(PathOf(key), "expected a number of seconds from 0 to 86400");
    }
    return value->get<double>();
  }

  bool Flag(const std::string& key, bool fallback) {
    const json* value = Find(key);
    if (!value) return fallback;
    if (!value->is_boolean()) Fail(PathOf(key), "expected true or false");
    return value->get<bool>();
  }

  std::optional<std::string> Text(const std::string& key) {
    const json* value = Find(key);
    if (!value) return std::nullopt;
    if (!value->is_string()) Fail(PathOf(key), "expected a string");
    return value->get<std::string>();
  }

  // Bounds the byte count after parsing. When min equals max (identity's 6), the message names an
  // exact size; otherwise it names only the maximum.
  std::optional<std::vector<std::uint8_t>> Hex(const std::string& key, std::size_t min_size, std::size_t max_size) {
    const auto text = Text(key);
    if (!text) return std::nullopt;
    const auto bytes = ParseHex(*text);
    if (!bytes) Fail(PathOf(key), "expected hexadecimal bytes");
    if (bytes->size() < min_size || bytes->size() > max_size) {
      Fail(PathOf(key), min_size == max_size ? "expected " + std::to_string(min_size) + " bytes"
                                             : "expected at most " + std::to_string(max_size) + " bytes");
    }
    return bytes;
  }

  // An absent key reads as a static empty array, so callers loop zero times without a null check.
  const json& Array(const std::string& key) {
    static const json kEmpty = json::array();
    const json* value = Find(key);
    if (!value) return kEmpty;
    if (!value->is_array()) Fail(PathOf(key), "expected an array");
    return *value;
  }

  // "comment" is allowed anywhere so that scenarios can say what they are for.
  void Finish() const {
    for (const auto& item : value_.items()) {
      if (item.key() != "comment" && !known_.contains(item.key())) Fail(PathOf(item.key()), "unknown key");
    }
  }

 private:
  const json& value_;
  std::string path_;
  std::set<std::string> known_;
};

// Path of an array element: ("adapters[0]", "devices", 1) gives "adapters[0].devices[1]".
std::string Indexed(const std::string& path, const char* key, std::size_t index) {
  return (path.empty() ? std::string(key) : path + "." + key) + "[" + std::to_string(index) + "]";
}

// Left-aligns text in a fixed-width field and fills the rest with spaces: "SIM" in width 8 becomes
// "SIM" plus five spaces. The vector must hold at + width bytes.
void PutPadded(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width, const std::string& text,
               const std::string& where) {
  if (text.size() > width) Fail(where, "longer than " + std::to_string(width) + " characters");
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

// An absent key returns fallback, so the byte keeps whatever raw put there.
char SingleCharacter(Fields& fields, const std::string& key, char fallback) {
  const auto text = fields.Text(key);
  if (!text) return fallback;
  if (text->size() != 1) Fail(fields.PathOf(key), "expected one character");
  return (*text)[0];
}

// Refuses SS_PENDING and SS_COMP, since a failure carrying either would not read as a failure.
FailureSpec ReadFailure(Fields& fields) {
  FailureSpec failure;
  failure.status = fields.Byte("status", aspi::SS_ERR);
  if (failure.status == aspi::SS_PENDING || failure.status == aspi::SS_COMP) {
    Fail(fields.PathOf("status"), "a failure needs a status other than 0 and 1");
  }
  // Tested before the sense flag, so that "sense": false with any sense field is an error instead
  // of the field being silently dropped.
  const bool sense_fields = fields.Has("sense_key") || fields.Has("asc") || fields.Has("ascq");
  if (!fields.Flag("sense", true)) {
    if (sense_fields) Fail(fields.PathOf("sense"), "false, yet sense_key, asc or ascq given");
    failure.sense = std::nullopt;
    return failure;
  }
  // Sense fields that are not given keep kInternalTargetFailure's values: giving only asc 0x3A
  // yields key 0x04, asc 0x3A, ascq 0x00.
  Sense sense = kInternalTargetFailure;
  sense.key = fields.Byte("sense_key", sense.key);
  sense.asc = fields.Byte("asc", sense.asc);
  sense.ascq = fields.Byte("ascq", sense.ascq);
  failure.sense = sense;
  return failure;
}

// Uses Has, not Find, so the check marks nothing as known; ReadFailure reads these keys
// afterwards.
bool HasFailureFields(const Fields& fields) {
  for (const char* key : {"status", "sense", "sense_key", "asc", "ascq"}) {
    if (fields.Has(key)) return true;
  }
  return false;
}

// A 36-byte answer with only the type, removable bit, format and additional length set.
// ReadInquiry pads vendor, product and revision into bytes 8, 16 and 32.
std::vector<std::uint8_t> StandardInquiry(std::uint8_t device_type) {
  std::vector<std::uint8_t> answer(36, 0);
  answer[0] = device_type & 0x1F;
  answer[1] = device_type == 5 ? 0x80 : 0x00;  // optical drives are removable media
  answer[3] = 0x02;                            // response data format 2
  answer[4] = 31;                              // additional length: bytes 5..35
  return answer;
}

// Takes either raw bytes as the whole answer or builds one from vendor, product and revision,
// never both. An absent inquiry object reads as an empty one, so the defaults apply and Finish
// still runs.
void ReadInquiry(const json* value, const std::string& path, std::uint8_t device_type, DriveSpec& drive) {
  static const json kDefaults = json::object();
  Fields fields(value ? *value : kDefaults, path);
  const auto raw = fields.Hex("raw", 0, 255);
  const auto vendor = fields.Text("vendor");
  const auto product = fields.Text("product");
  const auto revision = fields.Text("revision");
  if (raw && (vendor || product || revision)) Fail(path, "give either raw or vendor, product and revision");
  if (raw) {
    drive.inquiry = *raw;
  } else {
    drive.inquiry = StandardInquiry(device_type);
    PutPadded(drive.inquiry, 8, 8, vendor.value_or("SIM"), fields.PathOf("vendor"));
    PutPadded(drive.inquiry, 16, 16, product.value_or("SIMULATED DRIVE"), fields.PathOf("product"));
    PutPadded(drive.inquiry, 32, 4, revision.value_or("1.00"), fields.PathOf("revision"));
  }
  // length defaults to the answer's size and may not exceed it; a smaller value gives a short
  // answer. An empty raw forces length 0.
  drive.inquiry_length = fields.Number("length", drive.inquiry.size(), drive.inquiry.size());
  fields.Finish();
}

// An absent block stays all zero. raw fills from byte 0, and the named fields are applied after it
// and override it. On a page, identity goes to bytes 122..127 and bytes_5_7 to bytes 5..7. On the
// info block, family and variant set bytes 0 and 79.
Block ReadBlock(const json* value, const std::string& path, bool page) {
  Block block{};
  if (!value) return block;
  Fields fields(*value, path);
  if (const auto raw = fields.Hex("raw", 0, kInfoBlockSize)) std::copy(raw->begin(), raw->end(), block.begin());
  if (page) {
    if (const auto identity = fields.Hex("identity", 6, 6)) std::copy(identity->begin(), identity->end(), &block[122]);
    if (const auto bytes = fields.Hex("bytes_5_7", 3, 3)) std::copy(bytes->begin(), bytes->end(), &block[5]);
  } else {
    block[0] = static_cast<std::uint8_t>(SingleCharacter(fields, "family", static_cast<char>(block[0])));
    block[79] = static_cast<std::uint8_t>(SingleCharacter(fields, "variant", static_cast<char>(block[79])));
  }
  fields.Finish();
  return block;
}

CommitSpec ReadCommit(const json* value, const std::string& path) {
  CommitSpec commit;
  if (!value) return commit;
  Fields fields(*value, path);
  const std::string result = fields.Text("result").value_or("success");
  if (result != "success" && result != "failure") Fail(fields.PathOf("result"), "expected \"success\" or \"failure\"");
  commit.succeeds = result == "success";
  // Failure fields on a commit that succeeds are refused, so a missing "result": "failure" cannot
  // silently discard them.
  if (commit.succeeds && HasFailureFields(fields)) Fail(path, "status and sense fields need \"result\": \"failure\"");
  // Read even on success so that these keys count as known; without failure fields it returns the
  // defaults.
  commit.failure = ReadFailure(fields);
  commit.delay_s = fields.Seconds("delay_s");
  if (const auto revision = fields.Text("revision_after")) {
    std::vector<std::uint8_t> bytes(4);
    // Padded to four bytes: "2.1" becomes "2.1 ".
    PutPadded(bytes, 0, 4, *revision, fields.PathOf("revision_after"));
    commit.revision_after = Revision{bytes[0], bytes[1], bytes[2], bytes[3]};
  }
  commit.unit_attentions = static_cast<std::uint32_t>(fields.Number("unit_attentions", 0, 1'000'000));
  commit.inquiry_failures = static_cast<std::uint32_t>(fields.Number("inquiry_failures", 0, 1'000'000));
  fields.Finish();
  return commit;
}

FaultSpec ReadFault(const json& value, const std::string& path) {
  Fields fields(value, path);
  FaultSpec fault;
  const auto name = fields.Text("kind");
  if (!name) Fail(fields.PathOf("kind"), "missing");
  const auto kind = KindFromName(*name);
  if (!kind) Fail(fields.PathOf("kind"), "unknown command kind \"" + *name + "\"");
  fault.kind = *kind;
  if (fields.Has("mode")) {
    // mode is limited to 0..0x1F, the size of SimDrive's 32 per-mode counters.
    if (fault.kind != CommandKind::kWriteBuffer) Fail(fields.PathOf("mode"), "only for write_buffer");
    fault.mode = static_cast<std::uint8_t>(fields.Number("mode", 0, 0x1F));
  }
  fault.nth = static_cast<std::uint32_t>(fields.Number("nth", 1, 0xFFFFFFFF));
  // Counts from 1, as SimDrive's counts reach 1 on the first command of a kind.
  if (fault.nth == 0) Fail(fields.PathOf("nth"), "counts from 1");
  fault.count = static_cast<std::uint32_t>(fields.Number("count", 1, 0xFFFFFFFF));
  fault.fail = fields.Flag("fail", true);
  // With fail false the drive applies only the delay, so failure fields and execute would be
  // ignored and are refused instead.
  if (!fault.fail && (HasFailureFields(fields) || fields.Has("execute"))) {
    Fail(path, "with \"fail\": false only delay_s applies");
  }
  fault.execute = fields.Flag("execute", false);
  fault.failure = ReadFailure(fields);
  fault.delay_s = fields.Seconds("delay_s");
  fields.Finish();
  return fault;
}

DeviceSpec ReadDevice(const json& value, const std::string& path, const std::filesystem::path& base_dir) {
  Fields fields(value, path);
  DeviceSpec device;
  device.target = fields.RequiredByte("target");
  device.lun = fields.Byte("lun", 0);
  device.device_type = static_cast<std::uint8_t>(fields.Number("device_type", 5, 0x1F));
  if (const auto other = fields.Text("used_by_other")) {
    if (*other == "shared") {
      device.used_by_other = OtherUser::kShared;
    } else if (*other == "exclusive") {
      device.used_by_other = OtherUser::kExclusive;
    } else {
      Fail(fields.PathOf("used_by_other"), "must be \"shared\" or \"exclusive\"");
    }
  }
  DriveSpec& drive = device.drive;
  // Must follow device_type, because StandardInquiry builds its answer from it.
  ReadInquiry(fields.Find("inquiry"), fields.PathOf("inquiry"), device.device_type, drive);
  drive.drive_info = ReadBlock(fields.Find("drive_info"), fields.PathOf("drive_info"), false);
  drive.page7 = ReadBlock(fields.Find("page7"), fields.PathOf("page7"), true);
  drive.vendor_commands = fields.Flag("vendor_commands", true);
  drive.vendor_probe = fields.Flag("vendor_probe", true);
  drive.commit = ReadCommit(fields.Find("commit"), fields.PathOf("commit"));
  if (const auto file = fields.Text("flash_file")) {
    if (file->empty()) Fail(fields.PathOf("flash_file"), "empty");
    // Resolved against the scenario's directory and made absolute, so later saves reach the same
    // file whatever the working directory is then.
    drive.flash_file = std::filesystem::absolute(base_dir / *file).string();
  }
  const json& faults = fields.Array("faults");
  for (std::size_t i = 0; i < faults.size(); ++i) {
    drive.faults.push_back(ReadFault(faults[i], Indexed(path, "faults", i)));
  }
  fields.Finish();
  return device;
}

// Unnamed adapters become "SIM ADAPTER" plus their index. A second device at the same target and
// LUN fails, found by a linear search over the devices already read.
AdapterSpec ReadAdapter(const json& value, const std::string& path, std::size_t index,
                        const std::filesystem::path& base_dir) {
  Fields fields(value, path);
  AdapterSpec adapter;
  adapter.name = fields.Text("name").value_or("SIM ADAPTER " + std::to_string(index));
  if (adapter.name.size() > 16) Fail(fields.PathOf("name"), "longer than 16 characters");
  adapter.host_id = fields.Byte("host_id", 7);
  adapter.max_targets = fields.Byte("max_targets", 8);
  adapter.answers_inquiry = fields.Flag("answers_inquiry", true);
  adapter.enforces_timeouts = fields.Flag("enforces_timeouts", true);
  const json& devices = fields.Array("devices");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string device_path = Indexed(path, "devices", i);
    DeviceSpec device = ReadDevice(devices[i], device_path, base_dir);
    for (const DeviceSpec& other : adapter.devices) {
      if (other.target == device.target && other.lun == device.lun) {
        Fail(device_path,
             "a second device at target " + std::to_string(device.target) + " lun " + std::to_string(device.lun));
      }
    }
    adapter.devices.push_back(std::move(device));
  }
  fields.Finish();
  return adapter;
}

}  // namespace

Scenario ParseScenario(std::string_view json_text, const std::filesystem::path& base_dir) {
  json document;
  try {
    // nlohmann's parse errors become a ScenarioError with an empty path.
    document = json::parse(json_text);
  } catch (const json::parse_error& e) {
    Fail("", std::string("not valid JSON: ") + e.what());
  }
  Fields fields(document, "");
  Scenario scenario;
  scenario.support_status = fields.Byte("support_status", aspi::SS_COMP);
  // Tested with Has because Array treats an absent key as empty; an explicit empty array is still
  // allowed.
  if (!fields.Has("adapters")) Fail("adapters", "missing");
  const json& adapters = fields.Array("adapters");
  if (adapters.size() > 255) Fail("adapters", "more than 255 adapters");
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    scenario.adapters.push_back(ReadAdapter(adapters[i], Indexed("", "adapters", i), i, base_dir));
  }
  fields.Finish();
  return scenario;
}

// Reads the whole file in binary mode and passes its directory as base_dir. The error for an
// unreadable file names no path.
Scenario LoadScenarioFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ScenarioError("cannot be read");
  std::stringstream text;
  text << file.rdbuf();
  return ParseScenario(text.str(), path.parent_path());
}

}  // namespace kalibrex::sim_drive
