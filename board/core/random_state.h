#pragma once
// Back to the reset seed (host runs that restart the firmware).
void randomReset();
