/*
 * A host thread's scheduling, as Linux accounts it
 *
 * Without -icount a guest's instructions take the host's time: a host that
 * keeps the vCPU thread waiting for a CPU makes the guest late by as much,
 * as if the chip had stalled. Devices that keep a chip's timing use this to
 * tell such a delay from what the guest did.
 *
 * Copyright (c) 2026 The korvane developers
 *
 * This work is licensed under the terms of the GNU GPL, version 2 or later.
 * See the COPYING file in the top-level directory.
 *
 * SPDX-License-Identifier: GPL-2.0-or-later
 */

#ifndef QEMU_HOST_SCHED_H
#define QEMU_HOST_SCHED_H

typedef struct HostSched {
    int64_t on_cpu_ns;    /* time the thread has run */
    int64_t waiting_ns;   /* time it was runnable, waiting for a CPU */
} HostSched;

/*
 * Thread tid of this process (0: the calling thread). False where the host
 * does not keep these figures (then the caller goes by virtual time alone).
 * Callers hold the I/O lock. The files stay open, so a reading is one
 * pread: it is taken inside the stops and character times it measures.
 */
static inline bool host_sched_read(int tid, HostSched *out)
{
#ifdef CONFIG_LINUX
    static struct {
        int tid;
        int fd;
    } open_files[2] = { { 0, -1 }, { 0, -1 } };
    static unsigned next_slot;
    char path[64], buf[128];
    unsigned long long on_cpu, waiting;
    ssize_t n;
    int fd = -1;
    unsigned i;

    if (tid == 0) {
        tid = qemu_get_thread_id();
    }
    for (i = 0; i < ARRAY_SIZE(open_files); i++) {
        if (open_files[i].tid == tid) {
            fd = open_files[i].fd;
        }
    }
    if (fd < 0) {
        snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        i = next_slot++ % ARRAY_SIZE(open_files);
        if (open_files[i].fd >= 0) {
            close(open_files[i].fd);
        }
        open_files[i].tid = tid;
        open_files[i].fd = fd;
    }
    n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    if (sscanf(buf, "%llu %llu", &on_cpu, &waiting) != 2) {
        return false;
    }
    out->on_cpu_ns = on_cpu;
    out->waiting_ns = waiting;
    return true;
#else
    return false;
#endif
}

#endif
