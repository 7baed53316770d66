# Only the MSP-EXP432P401R machine (configure --with-devices-arm=msp432):
# about 40% less to compile than every Arm board.
CONFIG_MSP_EXP432P401R=y
