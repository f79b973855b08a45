/* The simulated WLAN chip's description and test-mode state (wlanchip.h). */
#include "wlanchip.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define TEXT_CAP 8192

static const uint8_t kDefaultMac[6] = {0x02, 0x51, 0x00, 0x00, 0x00, 0x01};

int64_t wlanChipNowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int wlanChipChannelMhz(int channel) {
    if (channel >= 1 && channel <= 13)
        return 2407 + 5 * channel;
    if (channel == 14)
        return 2484;
    if ((channel >= 36 && channel <= 64 && channel % 4 == 0) ||
        (channel >= 100 && channel <= 144 && channel % 4 == 0) ||
        (channel >= 149 && channel <= 165 && channel % 4 == 1))
        return 5000 + 5 * channel;
    return 0;
}

int wlanChipChannelOf(int mhz) {
    if (mhz == 2484)
        return 14;
    int channel = mhz < 5000 ? (mhz - 2407) / 5 : (mhz - 5000) / 5;
    return channel > 0 && wlanChipChannelMhz(channel) == mhz ? channel : 0;
}

/* Reads a whole small file into buf (zero-terminated): its length, or -1. */
static int readText(int fd, char *buf, int cap) {
    int len = 0;
    while (len < cap - 1) {
        ssize_t n = read(fd, buf + len, (size_t)(cap - 1 - len));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += (int)n;
    }
    buf[len] = 0;
    return len;
}

static int parseMac(const char *text, uint8_t mac[6]) {
    unsigned b[6];
    if (sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return -1;
    for (int i = 0; i < 6; i++) {
        if (b[i] > 255)
            return -1;
        mac[i] = (uint8_t)b[i];
    }
    return 0;
}

void wlanChipReadConfig(const char *dir, struct WlanChipConfig *config) {
    memset(config, 0, sizeof *config);
    strcpy(config->iface, "wlan0");
    config->ifindex = 3;
    memcpy(config->mac, kDefaultMac, 6);
    config->frameUs = 100;
    config->evmDb = -32;
    config->freqErrorPpm = 1.5;
    config->maskMarginDb = 8;
    config->rxSensitivityDbm = -86;

    char path[512];
    snprintf(path, sizeof path, "%s/config", dir);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    static char text[TEXT_CAP];
    readText(fd, text, sizeof text);
    close(fd);
    /* Per-channel offsets override the all-channel one, whatever their order. */
    double channelOffset[WLANCHIP_MAX_CHANNEL + 1];
    char hasChannel[WLANCHIP_MAX_CHANNEL + 1];
    memset(hasChannel, 0, sizeof hasChannel);
    double allOffset = 0;
    char *save = NULL;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char key[32];
        int used = 0;
        if (sscanf(line, "%31s %n", key, &used) < 1)
            continue;
        const char *value = line + used;
        if (strcmp(key, "iface") == 0) {
            snprintf(config->iface, sizeof config->iface, "%.*s", (int)strcspn(value, " \t"),
                     value);
        } else if (strcmp(key, "ifindex") == 0) {
            config->ifindex = atoi(value);
        } else if (strcmp(key, "mac") == 0) {
            parseMac(value, config->mac);
        } else if (strcmp(key, "frame_us") == 0) {
            config->frameUs = atoi(value);
        } else if (strcmp(key, "tx_offset_db") == 0) {
            /* One word: every channel's; two: a channel's. */
            char first[32], second[32];
            int words = sscanf(value, "%31s %31s", first, second);
            int channel = atoi(first);
            double db = words == 2 ? strtod(second, NULL) : 0;
            if (words == 2) {
                if (channel >= 0 && channel <= WLANCHIP_MAX_CHANNEL) {
                    channelOffset[channel] = db;
                    hasChannel[channel] = 1;
                }
            } else {
                allOffset = strtod(value, NULL);
            }
        } else if (strcmp(key, "evm_db") == 0) {
            config->evmDb = strtod(value, NULL);
        } else if (strcmp(key, "freq_error_ppm") == 0) {
            config->freqErrorPpm = strtod(value, NULL);
        } else if (strcmp(key, "mask_margin_db") == 0) {
            config->maskMarginDb = strtod(value, NULL);
        } else if (strcmp(key, "rx_sensitivity_dbm") == 0) {
            config->rxSensitivityDbm = strtod(value, NULL);
        } else if (strcmp(key, "rx_dead") == 0) {
            config->rxDead = atoi(value) != 0;
        }
    }
    for (int c = 0; c <= WLANCHIP_MAX_CHANNEL; c++)
        config->txOffsetDb[c] = hasChannel[c] ? channelOffset[c] : allOffset;
}

void wlanChipInitState(const struct WlanChipConfig *config, struct WlanChipState *state) {
    memset(state, 0, sizeof *state);
    memcpy(state->mac, config->mac, 6);
}

void wlanChipStartState(struct WlanChipState *state) {
    state->testMode = 1;
    state->channel = 1;
    state->rate = 1;
    state->power = 16;
    state->txCount = 0;
    state->bandwidth = 0;
    state->preamble = 0;
    state->guardInterval = 0;
    state->pktLength = 1024;
    state->lna = 1;
    state->sinWave = 0;
    state->tx = 0;
    state->txSince = 0;
    state->rx = 0;
    state->rxOk = state->rxErr = state->fcsFail = 0;
    state->rssi = 0;
}

void wlanChipParseState(const char *text, struct WlanChipState *state) {
    const char *line = text;
    state->regCount = 0;
    state->debugCount = 0;
    while (*line) {
        char key[32];
        int used = 0;
        if (sscanf(line, "%31s %n", key, &used) == 1) {
            const char *v = line + used;
            long n = strtol(v, NULL, 0);
            if (strcmp(key, "test_mode") == 0)
                state->testMode = (int)n;
            else if (strcmp(key, "channel") == 0)
                state->channel = (int)n;
            else if (strcmp(key, "rate") == 0)
                state->rate = (int)n;
            else if (strcmp(key, "power") == 0)
                state->power = (int)n;
            else if (strcmp(key, "tx_count") == 0)
                state->txCount = (int)n;
            else if (strcmp(key, "bandwidth") == 0)
                state->bandwidth = (int)n;
            else if (strcmp(key, "preamble") == 0)
                state->preamble = (int)n;
            else if (strcmp(key, "guard_interval") == 0)
                state->guardInterval = (int)n;
            else if (strcmp(key, "pkt_length") == 0)
                state->pktLength = (int)n;
            else if (strcmp(key, "lna") == 0)
                state->lna = (int)n;
            else if (strcmp(key, "sin_wave") == 0)
                state->sinWave = (int)n;
            else if (strcmp(key, "tx") == 0)
                state->tx = (int)n;
            else if (strcmp(key, "tx_since_ms") == 0)
                state->txSince = strtoll(v, NULL, 10);
            else if (strcmp(key, "rx") == 0)
                state->rx = (int)n;
            else if (strcmp(key, "rx_ok") == 0)
                state->rxOk = (int)n;
            else if (strcmp(key, "rx_err") == 0)
                state->rxErr = (int)n;
            else if (strcmp(key, "fcs_fail") == 0)
                state->fcsFail = (int)n;
            else if (strcmp(key, "rssi") == 0)
                state->rssi = (int)n;
            else if (strcmp(key, "mac") == 0)
                parseMac(v, state->mac);
            else if (strcmp(key, "reg") == 0 && state->regCount < WLANCHIP_MAX_REGS) {
                struct WlanChipReg *r = &state->regs[state->regCount];
                unsigned offset, value;
                if (sscanf(v, "%d %x %x", &r->space, &offset, &value) == 3) {
                    r->offset = offset;
                    r->value = value;
                    state->regCount++;
                }
            } else if (strcmp(key, "debug") == 0 && state->debugCount < WLANCHIP_MAX_DEBUG) {
                struct WlanChipDebug *d = &state->debug[state->debugCount];
                unsigned value;
                if (sscanf(v, "%32s %x", d->name, &value) == 2) {
                    d->value = value;
                    state->debugCount++;
                }
            }
        }
        const char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
}

int wlanChipFormatState(const struct WlanChipState *s, char *buf, int cap) {
    int len = snprintf(buf, (size_t)cap,
                       "test_mode %d\nchannel %d\nrate %d\npower %d\ntx_count %d\nbandwidth %d\n"
                       "preamble %d\nguard_interval %d\npkt_length %d\nlna %d\nsin_wave %d\n"
                       "tx %d\ntx_since_ms %lld\nrx %d\nrx_ok %d\nrx_err %d\nfcs_fail %d\n"
                       "rssi %d\nmac %02x:%02x:%02x:%02x:%02x:%02x\n",
                       s->testMode, s->channel, s->rate, s->power, s->txCount, s->bandwidth,
                       s->preamble, s->guardInterval, s->pktLength, s->lna, s->sinWave, s->tx,
                       (long long)s->txSince, s->rx, s->rxOk, s->rxErr, s->fcsFail, s->rssi,
                       s->mac[0], s->mac[1], s->mac[2], s->mac[3], s->mac[4], s->mac[5]);
    for (int i = 0; i < s->regCount && len < cap; i++)
        len += snprintf(buf + len, (size_t)(cap - len), "reg %d 0x%x 0x%x\n", s->regs[i].space,
                        (unsigned)s->regs[i].offset, (unsigned)s->regs[i].value);
    for (int i = 0; i < s->debugCount && len < cap; i++)
        len += snprintf(buf + len, (size_t)(cap - len), "debug %s 0x%x\n", s->debug[i].name,
                        (unsigned)s->debug[i].value);
    return len < cap ? len : cap - 1;
}

static int lockWhole(int fd, short type) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd, F_SETLKW, &lock)) < 0 && errno == EINTR) {
    }
    return rc;
}

int wlanChipLock(const char *dir, const struct WlanChipConfig *config,
                 struct WlanChipState *state) {
    char path[512];
    snprintf(path, sizeof path, "%s/state", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    /* Both the handset's shell user and the tester (outside) write it. */
    fchmod(fd, 0666);
    if (lockWhole(fd, F_WRLCK) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    static char text[TEXT_CAP];
    wlanChipInitState(config, state);
    if (readText(fd, text, sizeof text) > 0)
        wlanChipParseState(text, state);
    return fd;
}

int wlanChipUnlock(int fd, const struct WlanChipState *state, int store) {
    int rc = 0;
    if (store) {
        static char text[TEXT_CAP];
        int len = wlanChipFormatState(state, text, sizeof text);
        if (ftruncate(fd, 0) < 0 || pwrite(fd, text, (size_t)len, 0) != len)
            rc = -1;
    }
    lockWhole(fd, F_UNLCK);
    close(fd);
    return rc;
}

int wlanChipTransmitting(const struct WlanChipConfig *config, const struct WlanChipState *state,
                         int64_t now) {
    if (!state->testMode || !state->tx)
        return 0;
    if (state->txCount <= 0)
        return 1;
    int64_t airUs = (int64_t)state->txCount * (config->frameUs > 0 ? config->frameUs : 1);
    return now < state->txSince + (airUs + 999) / 1000;
}
