/* The simulated WLAN chip of a handset: its RF description and the state of its RF test mode,
 * kept under /dev/__sim__/wlan/ in the handset root (paths as the handset sees them):
 *
 *   /dev/__sim__/wlan/config  the chip's description, "KEY VALUE" lines, written by whoever
 *                             builds the handset (keys below), read at each use
 *   /dev/__sim__/wlan/state   the test mode's state, "KEY VALUE" lines, written by the driver's
 *                             stand-in (libwlanchip.so, preloaded into wlrf) and by the simulated
 *                             tester, which adds the frames the receiver counts; every change is
 *                             made under a write lock (fcntl) on the whole file
 *   /dev/__sim__/wlan/calls   the driver's requests, one line each with its answer
 *
 * Config keys (absent: the default):
 *   iface NAME               the interface the driver serves (wlan0)
 *   ifindex N                its index, as if_nametoindex answers it in wlrf (3)
 *   mac XX:XX:XX:XX:XX:XX    the chip's address at power-on (02:51:00:00:00:01)
 *   frame_us N               air time of one frame, for a counted transmission (100)
 *   tx_offset_db DB          real output power against the set one, every channel (0)
 *   tx_offset_db CH DB       the same for channel CH (overrides the line above)
 *   evm_db DB                the transmitter's EVM (-32)
 *   freq_error_ppm PPM       its carrier's frequency error (1.5)
 *   mask_margin_db DB        its margin to the spectral mask (8)
 *   rx_sensitivity_dbm DBM   the level at which the receiver loses 10 % of the frames (-86)
 *   rx_dead 1                the receiver counts nothing
 *
 * Written in C with the C library only: the stand-in runs inside the handset, in every build. */
#ifndef QV_WLANCHIP_H
#define QV_WLANCHIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WLANCHIP_DIR "/dev/__sim__/wlan"
#define WLANCHIP_MAX_CHANNEL 196
#define WLANCHIP_MAX_REGS 64
#define WLANCHIP_MAX_DEBUG 16
#define WLANCHIP_DEBUG_NAME 32

struct WlanChipConfig {
    char iface[16];
    int ifindex;
    uint8_t mac[6];
    int frameUs;
    double txOffsetDb[WLANCHIP_MAX_CHANNEL + 1]; /* by channel */
    double evmDb;
    double freqErrorPpm;
    double maskMarginDb;
    double rxSensitivityDbm;
    int rxDead;
};

struct WlanChipReg {
    int space; /* 0 mac, 1 phy0, 2 phy1, 3 rf */
    uint32_t offset;
    uint32_t value;
};

struct WlanChipDebug {
    char name[WLANCHIP_DEBUG_NAME + 1];
    uint32_t value;
};

/* The state of the RF test mode. Outside it (testMode 0) the chip only keeps its address. */
struct WlanChipState {
    int testMode;
    int channel;
    int rate;
    int power;     /* the set output power, dBm */
    int txCount;   /* frames a transmission sends, 0: until tx_stop */
    int bandwidth; /* 0: 20 MHz, 1: 40 MHz */
    int preamble;
    int guardInterval;
    int pktLength;
    int lna;
    int sinWave;
    int tx;          /* tx_start given, no tx_stop since */
    int64_t txSince; /* monotonic ms of the tx_start */
    int rx;          /* rx_start given, no rx_stop since */
    int rxOk;
    int rxErr;
    int fcsFail;
    int rssi;
    uint8_t mac[6];
    int regCount;
    struct WlanChipReg regs[WLANCHIP_MAX_REGS];
    int debugCount;
    struct WlanChipDebug debug[WLANCHIP_MAX_DEBUG];
};

/* Reads the description in DIR/config (DIR: the chip's directory as the caller sees it). A
 * missing file gives the defaults. */
void wlanChipReadConfig(const char *dir, struct WlanChipConfig *config);

/* The state outside the test mode, with the description's address. */
void wlanChipInitState(const struct WlanChipConfig *config, struct WlanChipState *state);
/* The test mode's settings as `start` leaves them: channel 1, rate 1, power 16 dBm, ... */
void wlanChipStartState(struct WlanChipState *state);

/* Opens DIR/state (created when missing) and takes the write lock on it: the descriptor, or -1
 * with errno. *state holds what the file holds, or the state outside the test mode for an empty
 * file. wlanChipUnlock writes *state back (when `store`), then releases the lock and closes. */
int wlanChipLock(const char *dir, const struct WlanChipConfig *config, struct WlanChipState *state);
int wlanChipUnlock(int fd, const struct WlanChipState *state, int store);

/* Parses and formats the state file's text. */
void wlanChipParseState(const char *text, struct WlanChipState *state);
int wlanChipFormatState(const struct WlanChipState *state, char *buf, int cap);

/* The monotonic clock in ms. */
int64_t wlanChipNowMs(void);
/* Whether the chip sends at `now`: in the test mode, tx started, and a counted transmission
 * not yet through its frames. */
int wlanChipTransmitting(const struct WlanChipConfig *config, const struct WlanChipState *state,
                         int64_t now);

/* The centre frequency of a channel in MHz (0 for no channel), and the channel of a frequency
 * (0 for none). */
int wlanChipChannelMhz(int channel);
int wlanChipChannelOf(int mhz);

#ifdef __cplusplus
}
#endif

#endif
