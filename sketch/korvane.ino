// korvane: Modbus RTU master on Serial1. Polls coil 0 of slave 1, mirrors it
// on the green LED and, while it is on, writes a fresh value as a 32-bit float
// into holding registers 0 and 1 once a second.

#include "modbus_timing.h"

const byte kSlaveAddress = 1;
const byte kLedPin = 76;  // GREEN_LED, P2.1
const unsigned long kBusBaud = 9600;
const unsigned long kPassDelayMs = 1000;
const long kRandomBound = 0xFFFF;

// The longest RTU frame: what is left of a foreign or garbled reply can be
// no longer than this, so draining it always ends.
const int kMaxFrameBytes = 256;

const byte kReadCoilsReplyBytes = 6;
const byte kWriteRegistersReplyBytes = 8;
const byte kExceptionReplyBytes = 5;

byte slaveID = 1;
byte Func_Code = 0;
byte StartAddrH = 0;
byte StartAddrL = 0;
byte numofPointsH = 0;
byte numofPointsL = 0;
byte numofBytes = 0;
byte LowbyteH = 0;
byte LowbyteL = 0;
byte HighbyteH = 0;
byte HighbyteL = 0;
byte a = 0;
byte b = 0;
byte c = 0;
byte d = 0;
byte lowCRC = 0;
byte highCRC = 0;
byte storage1[6];
byte storage[13];
float z = 0.0;

// CRC-16/MODBUS, low byte sent first.
void ModRTU_CRC(byte* buf, int len) {
  unsigned int crc = 0xFFFF;
  for (int pos = 0; pos < len; pos++) {
    crc ^= (unsigned int)buf[pos];
    for (int i = 8; i != 0; i--) {
      if ((crc & 0x0001) != 0) {
        crc >>= 1;
        crc ^= 0xA001;
      } else {
        crc >>= 1;
      }
    }
  }
  lowCRC = crc & 0xFF;
  highCRC = (crc >> 8) & 0xFF;
}

// Bytes waiting before a request can only be left over from an earlier
// exchange or line noise: drop them, so that what follows is the answer.
// Returns how many there were.
int ModRTU_Discard() {
  int n = 0;
  while (Serial1.available()) {
    Serial1.read();
    n++;
  }
  return n;
}

// Waits until the line has been quiet for kFrameSilenceMs since its last
// byte, sent or received: a request that already follows that much silence
// (after a delay, a console print) goes at once, otherwise it waits for the
// rest. A byte that comes meanwhile is dropped and restarts the wait.
// Bounded: a line that never falls quiet gets its request after a frame's
// worth of bytes, so noise cannot stop the master. The first request after
// the port opened follows nothing: unless a byte has come in since, it goes
// at once.
void ModRTU_WaitSilence() {
  const unsigned long silenceUs = kFrameSilenceMs * 1000;
  int seen = 0;
  for (;;) {
    unsigned long quiet = Serial1.quietMicros();
    if (quiet >= silenceUs || seen >= kMaxFrameBytes) {
      return;
    }
    delayMicroseconds(silenceUs - quiet);
    // A wait that did not end in silence had a byte at least, whether it
    // reached the buffer or was dropped for a line error.
    int n = ModRTU_Discard();
    seen += n > 0 ? n : 1;
  }
}

// The length of a reply whose first n bytes are in reply: an exception reply
// (function code with bit 7 set) is shorter than the normal one, expected.
int ModRTU_ReplyLength(byte* reply, int n, int expected) {
  if (n >= 2 && (reply[1] & 0x80) != 0) {
    return kExceptionReplyBytes;
  }
  return expected;
}

// Reads one reply: up to kResponseTimeoutMs for its first byte, then each
// further byte within kInterCharTimeoutMs, up to the reply's length.
// Returns the bytes read.
int ModRTU_Receive(byte* reply, int expected) {
  Serial1.setTimeout(kResponseTimeoutMs);
  int n = Serial1.readBytes(reply, 1);
  if (n == 0) {
    return 0;
  }
  Serial1.setTimeout(kInterCharTimeoutMs);
  n += Serial1.readBytes(reply + 1, 1);
  if (n == 2) {
    n += Serial1.readBytes(reply + 2, ModRTU_ReplyLength(reply, n, expected) - 2);
  }
  return n;
}

// A whole reply from our slave to function `func` (or its exception), with
// a correct CRC.
bool ModRTU_ReplyOK(byte* reply, int n, int expected, byte func) {
  if (n != ModRTU_ReplyLength(reply, n, expected) || reply[0] != kSlaveAddress) {
    return false;
  }
  if (reply[1] != func && reply[1] != (func | 0x80)) {
    return false;
  }
  ModRTU_CRC(reply, n - 2);
  return reply[n - 2] == lowCRC && reply[n - 1] == highCRC;
}

// After a reply we cannot use, wait until the line has been quiet for the
// inter-character limit: the rest of it may still be arriving, and a master
// that talked over it would collide on the half-duplex bus.
void ModRTU_WaitQuiet() {
  byte junk;
  Serial1.setTimeout(kInterCharTimeoutMs);
  for (int i = 0; i < kMaxFrameBytes && Serial1.readBytes(&junk, 1) == 1; i++) {
  }
}

// One exchange: request out, reply in. Returns the bytes of the reply read.
int ModRTU_Transact(byte* request, int len, byte* reply, int expected, byte func) {
  ModRTU_WaitSilence();
  ModRTU_Discard();
  Serial1.write(request, len);
  // The write returns as the request's last byte is handed over: whatever
  // landed meanwhile began while we were still talking (a late answer to an
  // earlier request, noise), so it cannot be the answer to this one. Taken
  // as the answer, it would send the next request straight behind this one.
  ModRTU_Discard();
  int n = ModRTU_Receive(reply, expected);
  // The receive stopped either on silence (the line is already quiet) or on
  // reaching the length it aimed for, which is the exception length when
  // the second byte has bit 7 set. Only in the latter case can more of an
  // unusable reply still be coming.
  if (n == ModRTU_ReplyLength(reply, n, expected) && !ModRTU_ReplyOK(reply, n, expected, func)) {
    ModRTU_WaitQuiet();
  }
  return n;
}

// Coil poll: Read Coils, one coil at address 0. Only a well-formed reply
// reaches storage1; anything else leaves the last good one in place.
void ModRTU_switch() {
  slaveID = 1;
  Func_Code = 1;
  StartAddrH = 0;
  StartAddrL = 0;
  numofPointsH = 0;
  numofPointsL = 1;

  byte buffer0[6] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x01};
  ModRTU_CRC(buffer0, 6);

  byte buffer_w_checksum0[8] = {slaveID,      Func_Code,    StartAddrH, StartAddrL,
                                numofPointsH, numofPointsL, lowCRC,     highCRC};
  byte reply[kReadCoilsReplyBytes];
  int n = ModRTU_Transact(buffer_w_checksum0, 8, reply, kReadCoilsReplyBytes, 0x01);

  if (ModRTU_ReplyOK(reply, n, kReadCoilsReplyBytes, 0x01) && reply[1] == 0x01 && reply[2] == 1) {
    for (int i = 0; i < kReadCoilsReplyBytes; i++) {
      storage1[i] = reply[i];
    }
  }
}

// Value write: Write Multiple Registers, two registers at address 0 holding
// the float last printed (register 0 the low half). The reply is read only
// so that it cannot be mistaken for the answer to the next poll.
void ModRTU_Read_PWM() {
  StartAddrH = 0;
  StartAddrL = 0;
  numofPointsH = 0;
  numofPointsL = 2;
  numofBytes = 4;
  LowbyteH = b;
  LowbyteL = a;
  HighbyteH = d;
  HighbyteL = c;
  slaveID = 1;
  Func_Code = 16;

  byte buffer1[11] = {0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, b, a, d, c};
  ModRTU_CRC(buffer1, 11);

  byte buffer_w_checksum1[13] = {slaveID,  Func_Code, StartAddrH, StartAddrL, numofPointsH,
                                 numofPointsL, numofBytes, LowbyteH, LowbyteL, HighbyteH,
                                 HighbyteL, lowCRC, highCRC};
  byte reply[kWriteRegistersReplyBytes];
  ModRTU_Transact(buffer_w_checksum1, 13, reply, kWriteRegistersReplyBytes, 0x10);
}

void setup() {
  pinMode(kLedPin, 1);
  Serial1.begin(kBusBaud);
}

void loop() {
  ModRTU_switch();
  byte s = storage1[3];
  if (s == 1) {
    z = (float)random(kRandomBound);
    SerialPrintFloatIeee754(z);
    ModRTU_Read_PWM();
    digitalWrite(kLedPin, 1);
    delay(kPassDelayMs);
  } else {
    z = 0.0;
    SerialPrintFloatIeee754(0.0);
    ModRTU_Read_PWM();
    digitalWrite(kLedPin, 0);
    delay(kPassDelayMs);
    // Coil off: poll back to back until it reads on. Each poll waits for
    // its reply or its timeout, so this never outpaces the slave.
    do {
      ModRTU_switch();
    } while (storage1[3] != 1);
  }
  Serial1.flush();
}
