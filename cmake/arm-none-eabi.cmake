# Cross toolchain for the Cortex-M4F images: Debian's gcc-arm-none-eabi.
# Only the C library's headers (libnewlib-arm-none-eabi) are used: the image
# brings its own memset, memcpy and strlen, and needs no libstdc++ at all.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the image formats")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size for the image report")

# Nothing can run here: test the compiler by building a library, not a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The M4F's FPU is single precision only (fpv4-sp-d16); hard-float calling
# convention so float arguments stay in FP registers.
set(KORVANE_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")

set(CMAKE_C_FLAGS_INIT "${KORVANE_CPU_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
    "${KORVANE_CPU_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${KORVANE_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KORVANE_CPU_FLAGS} -nostdlib -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
