// getprop [KEY [DEFAULT]]: the handset's properties, as its shell's tool prints them. With KEY its
// value (DEFAULT, or an empty line, when it is unset or empty); without, every property as
// "[key]: [value]", sorted by key. Runs inside a handset root, on the platform's property store.
#include <cutils/properties.h>

#include "internal.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

static const char kPropertyDir[] = "/dev/__properties__";

int main(int argc, char **argv) {
    char value[PROPERTY_VALUE_MAX];
    if (argc > 3 || (argc > 1 && strncmp(argv[1], "-", 1) == 0)) {
        fprintf(stderr, "usage: getprop [KEY [DEFAULT]]\n");
        return 1;
    }
    if (argc > 1) {
        property_get(argv[1], value, argc > 2 ? argv[2] : "");
        printf("%s\n", value);
        return 0;
    }
    std::vector<std::string> keys;
    if (DIR *d = opendir(kPropertyDir)) {
        // A leading dot: a value on its way in (written beside its file, then renamed).
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' && qvplat::propertyKeyValid(e->d_name))
                keys.push_back(e->d_name);
        closedir(d);
    }
    std::sort(keys.begin(), keys.end());
    for (const std::string &k : keys) {
        property_get(k.c_str(), value, "");
        printf("[%s]: [%s]\n", k.c_str(), value);
    }
    return 0;
}
