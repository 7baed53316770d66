// Context-switch test image: two tasks of different priority keep values in
// every register a task context holds and check them after each switch.
//
// "spinner" (priority 1) spins with r4-r11 and s0-s31 live and checks them
// on every pass: interrupts cut into the spin, and whenever "switcher"'s
// deadline passes, a SysTick interrupt preempts it (PendSV with a lazily
// stacked FP frame). "switcher" (priority 2) fills its own values, blocks in
// a delay, a timed read of the silent field bus and a console write, and
// checks after each what a call keeps (r4-r11, s16-s31). The spinner blocks
// on console writes too. Seeds differ per task and per round, so a value
// left behind by the other task, or by an earlier round, never passes.
//
// Verdict: one console line, "context switch test: ... PASS" or "... FAIL",
// then the board's end of a test run (board_verdict.h).
#include <stdint.h>

#include "board/board.h"
#include "board/serial.h"
#include "board_verdict.h"

extern "C" {
uint32_t ctx_spin_check(uint32_t seed, uint32_t rounds);
uint32_t ctx_call_check(uint32_t seed, void (*fn)(uint32_t), uint32_t arg);
}

namespace {

constexpr uint32_t kRounds = 200;           // switcher rounds: three blocking calls each
constexpr uint32_t kSpinPasses = 40;        // checks per spin (a few hundred microseconds)
constexpr uint32_t kSwitcherDelayMs = 3;    // not a multiple of 250: the fine tick
constexpr unsigned long kReadTimeoutMs = 2;  // nothing answers on Serial1
constexpr size_t kTaskStackBytes = 1024;
constexpr uint32_t kSpinnerSeed = 0x51000000u;
constexpr uint32_t kSwitcherSeed = 0xA7000000u;

volatile uint32_t gErrors = 0;
volatile uint32_t gSwitcherRounds = 0;
volatile uint32_t gPreemptedSpins = 0;  // spins the switcher ran inside
volatile uint32_t gSpins = 0;
volatile uint32_t gSwitcherCalls = 0;

uint32_t seedFor(uint32_t base, uint32_t round) { return base + ((round & 0xFFFFu) << 8); }

void blockInDelay(uint32_t ms) { delay(ms); }
void blockInRead(uint32_t ms) {
  Serial1.setTimeout(ms);
  uint8_t b;
  Serial1.readBytes(&b, 1);
}
void blockInWrite(uint32_t c) { Serial.write(static_cast<uint8_t>(c)); }

char* appendNumber(char* p, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

char* append(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

char gVerdict[128];

void report() {
  const bool pass = gErrors == 0 && gPreemptedSpins > 0 && gSwitcherRounds == kRounds;
  char* p = append(gVerdict, "\r\ncontext switch test: ");
  p = appendNumber(p, gSwitcherRounds);
  p = append(p, " rounds, ");
  p = appendNumber(p, gSwitcherCalls);
  p = append(p, " blocking calls, ");
  p = appendNumber(p, gSpins);
  p = append(p, " spins, ");
  p = appendNumber(p, gPreemptedSpins);
  p = append(p, " preempted, ");
  p = appendNumber(p, gErrors);
  p = append(p, " register errors: ");
  p = append(p, pass ? "PASS\r\n" : "FAIL\r\n");
  *p = '\0';
  Serial.print(gVerdict);
  bsp::testVerdict(pass, gVerdict);
}

void spinner(uintptr_t, uintptr_t) {
  for (uint32_t round = 0;; ++round) {
    const uint32_t before = gSwitcherRounds + gSwitcherCalls;
    gErrors = gErrors + ctx_spin_check(seedFor(kSpinnerSeed, round), kSpinPasses);
    if (gSwitcherRounds + gSwitcherCalls != before) gPreemptedSpins = gPreemptedSpins + 1;
    gSpins = gSpins + 1;
    if (round % 16 == 0) gErrors = gErrors + ctx_call_check(seedFor(kSpinnerSeed, round) + 0x80, blockInWrite, '.');
  }
}

void switcher(uintptr_t, uintptr_t) {
  for (uint32_t round = 0; round < kRounds; ++round) {
    const uint32_t seed = seedFor(kSwitcherSeed, round);
    gErrors = gErrors + ctx_call_check(seed, blockInDelay, kSwitcherDelayMs);
    gErrors = gErrors + ctx_call_check(seed + 0x80, blockInRead, kReadTimeoutMs);
    gErrors = gErrors + ctx_call_check(seed + 0x100, blockInWrite, 's');
    gSwitcherCalls = gSwitcherCalls + 3;
    gSwitcherRounds = round + 1;
  }
  report();
  for (;;) delay(1000);
}

Task_Params gParams;

void create(Task_FuncPtr entry, int priority, const char* name) {
  Task_Params_init(&gParams);
  gParams.priority = priority;
  gParams.stackSize = kTaskStackBytes;
  gParams.name = name;
  Task_create(entry, &gParams, nullptr);
}

}  // namespace

int main() {
  Board_init();
  Serial.begin(9600);
  Serial1.begin(9600);
  create(spinner, 1, "spinner");
  create(switcher, 2, "switcher");
  BIOS_start();
  return 0;
}
