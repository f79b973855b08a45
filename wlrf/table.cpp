// Walk over the "__cmd" section with the measured entry step.
#include "command.h"

#include <string.h>

// The linker defines these for a section whose name is a C identifier.
extern "C" const uint8_t __start___cmd[];
extern "C" const uint8_t __stop___cmd[];

// The last two entries of the table; they bound one step.
extern const CommandEntry cmdEntry_set;
extern const CommandEntry cmdEntry_get;

namespace {

size_t sEntryStep = sizeof(CommandEntry);

} // namespace

void commandTableInit() {
    const uint8_t *set = reinterpret_cast<const uint8_t *>(&cmdEntry_set);
    const uint8_t *get = reinterpret_cast<const uint8_t *>(&cmdEntry_get);
    const size_t step = static_cast<size_t>(get > set ? get - set : set - get);
    // A step shorter than an entry cannot be right and would make the walk read entries
    // that overlap; keep the unpadded size then.
    sEntryStep = step >= sizeof(CommandEntry) ? step : sizeof(CommandEntry);
}

static const CommandEntry *entryAt(const uint8_t *at) {
    if (at < __start___cmd || at > __stop___cmd ||
        static_cast<size_t>(__stop___cmd - at) < sizeof(CommandEntry))
        return nullptr;
    return reinterpret_cast<const CommandEntry *>(at);
}

const CommandEntry *commandTableFirst() { return entryAt(__start___cmd); }

const CommandEntry *commandTableNext(const CommandEntry *entry) {
    return entryAt(reinterpret_cast<const uint8_t *>(entry) + sEntryStep);
}

const CommandEntry *commandTableFind(const char *word) {
    for (const CommandEntry *entry = commandTableFirst(); entry != nullptr;
         entry = commandTableNext(entry)) {
        if (strcmp(entry->name, word) == 0)
            return entry;
    }
    return nullptr;
}
