// The tabs of the sketch, as the runner calls them.
#pragma once

void setup();
void loop();
void SerialSetup();
void SerialLoop();
