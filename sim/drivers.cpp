// The power driver "PWR1:", the peripheral driver "PCD1:" and the braille display "BRL1:".
#include <cstdio>
#include <cstring>

#include "sim/internal.h"

namespace sim {

namespace {

// Copies the bytes rather than casting the pointer, so `in` may have any alignment. It reads four
// bytes unchecked: the callers test for null and inSize == 4 first. Bytes 01 02 00 00 give 0x201.
uint32_t Word(const uint8_t* in) {
  uint32_t v = 0;
  std::memcpy(&v, in, 4);  // little-endian host, as the device
  return v;
}

// Lets a Control store its error and leave in one return statement.
bool Refuse(Device& d, DWORD code) {
  d.SetLastError(code);
  return false;
}

constexpr DWORD kBootKeyStatus = 0x235;
constexpr DWORD kRestart = 0x237;
constexpr DWORD kAppExecuteFlag = 0x305;
constexpr DWORD kOsUpdateMode = 0x415;

class PowerDriver : public Driver {
 public:
  explicit PowerDriver(Device& d) : d_(d) {}

  bool Control(DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
               DWORD* returned) override {
    // Cleared before any check, so a refused call reports zero bytes returned.
    if (returned != nullptr) *returned = 0;
    switch (code) {
      case kBootKeyStatus:
        if (out == nullptr || outSize < 1) return Refuse(d_, ERROR_INVALID_PARAMETER);
        out[0] = d_.config().boot_key;
        if (returned != nullptr) *returned = 1;
        return true;
      case kRestart:
      case kAppExecuteFlag:
      // These three codes share one input shape, exactly one 32-bit word; a longer buffer is
      // refused as well as a shorter one.
      case kOsUpdateMode: {
        if (in == nullptr || inSize != 4) return Refuse(d_, ERROR_INVALID_PARAMETER);
        const uint32_t v = Word(in);
        PowerState& p = d_.power();
        if (code == kRestart) {
          p.restart_requested = true;
        } else if (code == kAppExecuteFlag) {
          p.app_flag = v;
          p.app_flag_sent = true;
        } else {
          p.update_mode = v;
          // This mark stays set when a later call switches the mode back to 0, so it records that
          // the mode was on at some time.
          if (v != 0) p.update_mode_ever_on = true;
        }
        return true;
      }
      default:
        return Refuse(d_, ERROR_INVALID_FUNCTION);
    }
  }

  std::string_view ControlName(DWORD code) const override {
    switch (code) {
      case kBootKeyStatus: return "PWR_IOCTL_GET_BOOT_KEY_STATUS";
      case kRestart: return "RESTART_REQUEST";
      case kAppExecuteFlag: return "SET_APP_EXECUTE_FLAG";
      case kOsUpdateMode: return "SET_OS_UPDATE_MODE";
      default: return "";
    }
  }

  // The boot key is read from the config, not from the call's output buffer, so the text is the
  // same whether or not the call succeeded. For other codes the size test must come before Word.
  std::string Describe(DWORD code, const uint8_t* in, DWORD inSize) const override {
    if (code == kBootKeyStatus) return "boot_key=" + Hex32(d_.config().boot_key);
    if (in != nullptr && inSize == 4) return "value=" + Hex32(Word(in));
    return {};
  }

 private:
  Device& d_;
};

constexpr DWORD kPeripheralPower = 0x4E4C;
constexpr DWORD kPeripheralReset = 0x4E54;

class PeripheralDriver : public Driver {
 public:
  explicit PeripheralDriver(Device& d) : d_(d) {}

  bool Control(DWORD code, const uint8_t* in, DWORD inSize, uint8_t*, DWORD, DWORD* returned) override {
    if (returned != nullptr) *returned = 0;
    // The code is judged before the input, so an unknown code gets ERROR_INVALID_FUNCTION even
    // when its buffer is bad too. A known code with a good word succeeds and changes no state
    // here.
    if (code != kPeripheralPower && code != kPeripheralReset) return Refuse(d_, ERROR_INVALID_FUNCTION);
    if (in == nullptr || inSize != 4) return Refuse(d_, ERROR_INVALID_PARAMETER);
    return true;
  }

  std::string_view ControlName(DWORD code) const override {
    if (code == kPeripheralPower) return "PERIPHERAL_POWER";
    if (code == kPeripheralReset) return "PERIPHERAL_RESET";
    return "";
  }

  std::string Describe(DWORD code, const uint8_t* in, DWORD inSize) const override {
    if (in == nullptr || inSize != 4) return {};
    const uint32_t v = Word(in);
    char b[64];
    // The power word packs the device above the low byte: 0x0301 prints as "device=3 control=1".
    // The reset word is the device alone.
    if (code == kPeripheralPower)
      std::snprintf(b, sizeof b, "device=%u control=%u", v >> 8, v & 0xFF);
    else
      std::snprintf(b, sizeof b, "device=%u", v);
    return b;
  }

 private:
  Device& d_;
};

constexpr DWORD kBrailleWrite = 4;
constexpr DWORD kBrailleCells = 32;

class BrailleDriver : public Driver {
 public:
  explicit BrailleDriver(Device& d) : d_(d) {}

  bool Control(DWORD code, const uint8_t* in, DWORD inSize, uint8_t* out, DWORD outSize,
               DWORD* returned) override {
    if (returned != nullptr) *returned = 0;
    if (code != kBrailleWrite) return Refuse(d_, ERROR_INVALID_FUNCTION);
    // A line is written whole, with one byte a cell; a shorter one is refused rather than padded.
    if (in == nullptr || inSize != kBrailleCells) return Refuse(d_, ERROR_INVALID_PARAMETER);
    if (out != nullptr || outSize != 0) return Refuse(d_, ERROR_INVALID_PARAMETER);  // a line answers nothing
    // Replaces the line written before, so last_display holds the latest accepted line.
    d_.impl().last_display.assign(in, in + kBrailleCells);
    return true;
  }

  std::string_view ControlName(DWORD code) const override { return code == kBrailleWrite ? "BRL_WRITE_LINE" : ""; }

 private:
  Device& d_;
};

}  // namespace

// The driver classes are local to this source, so these three functions are how other code obtains
// them. Each driver keeps a reference to `d`, which must therefore outlive it.
std::unique_ptr<Driver> MakePowerDriver(Device& d) { return std::make_unique<PowerDriver>(d); }
std::unique_ptr<Driver> MakePeripheralDriver(Device& d) { return std::make_unique<PeripheralDriver>(d); }
std::unique_ptr<Driver> MakeBrailleDriver(Device& d) { return std::make_unique<BrailleDriver>(d); }

}  // namespace sim
