// Serial tab: the console. Prints the bit pattern of every value sent and,
// twice a second, what the master last captured from the slave.

const unsigned long kConsoleBaud = 9600;
const unsigned long kDumpPeriodMs = 500;

const char* const kSlotLabels[6] = {
    "Slave ID is ", "Function Code is ", "No. of points is ", "Data is ", "Low CRC is ", "High CRC is ",
};

// Sign, exponent, a space, then the fraction, one print per bit; then hands
// the float's bytes to the value write.
void SerialPrintFloatIeee754(float RealNumber) {
  byte ArrayOfFourBytes[4];
  memcpy(ArrayOfFourBytes, &RealNumber, 4);

  if (ArrayOfFourBytes[3] & 0x80) {
    Serial.print("1");
  } else {
    Serial.print("0");
  }
  for (int i = 6; i >= 0; i--) {
    Serial.print((ArrayOfFourBytes[3] >> i) & 1, 2);
  }
  Serial.print((ArrayOfFourBytes[2] >> 7) & 1, 2);
  Serial.print(" ");
  for (int i = 6; i >= 0; i--) {
    Serial.print((ArrayOfFourBytes[2] >> i) & 1, 2);
  }
  for (int i = 7; i >= 0; i--) {
    Serial.print((ArrayOfFourBytes[1] >> i) & 1, 2);
  }
  for (int i = 7; i >= 1; i--) {
    Serial.print((ArrayOfFourBytes[0] >> i) & 1, 2);
  }
  Serial.println(ArrayOfFourBytes[0] & 1, 2);
  Serial.flush();

  d = ArrayOfFourBytes[3];
  c = ArrayOfFourBytes[2];
  b = ArrayOfFourBytes[1];
  a = ArrayOfFourBytes[0];
}

void SerialSetup() {
  Serial.begin(kConsoleBaud);
}

void SerialLoop() {
  Serial.print("z is ");
  Serial.println(z, 3);
  for (int i = 0; i < 6; i++) {
    Serial.print(kSlotLabels[i]);
    Serial.println(storage1[i], 16);
  }
  for (int i = 0; i < 12; i++) {
    Serial.print(storage[i], 16);
  }
  Serial.println(storage[12], 16);
  delay(kDumpPeriodMs);
}
