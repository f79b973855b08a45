// platform_probe: makes one platform call from the command line and prints its result, so that
// tests can run the calls inside a handset root (under hsroot), on the paths the daemon uses.
//   platform_probe set KEY VALUE     property_set; prints its result
//   platform_probe get KEY [DEFAULT] property_get; prints "LEN VALUE"
//   platform_probe log PRIO TAG TEXT __android_log_print; prints its result
//   platform_probe lock ID | unlock ID acquire_wake_lock (partial) / release_wake_lock
#include <android/log.h>
#include <cutils/properties.h>
#include <hardware_legacy/power.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "set") == 0) {
        printf("%d\n", property_set(argv[2], argv[3]));
        return 0;
    }
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "get") == 0) {
        char value[PROPERTY_VALUE_MAX];
        int n = property_get(argv[2], value, argc == 4 ? argv[3] : nullptr);
        printf("%d %s\n", n, value);
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "log") == 0) {
        printf("%d\n", __android_log_print(atoi(argv[2]), argv[3], "%s", argv[4]));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "lock") == 0) {
        printf("%d\n", acquire_wake_lock(PARTIAL_WAKE_LOCK, argv[2]));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "unlock") == 0) {
        printf("%d\n", release_wake_lock(argv[2]));
        return 0;
    }
    fprintf(stderr, "usage: platform_probe set KEY VALUE | get KEY [DEFAULT] | "
                    "log PRIO TAG TEXT | lock ID | unlock ID\n");
    return 2;
}
