# Only the MSP-EXP432P401R machine (configure --with-devices-arm=msp432):
# about 40% less to compile than every Arm board.
CONFIG_MSP_EXP432P401R=y
# -device loader: the tests start images over SRAM that holds an earlier
# program's bytes, as the chip's does after a reset.
CONFIG_GENERIC_LOADER=y
