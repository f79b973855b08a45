// The names of results and outcomes as the reports write them.
#include "model/record.h"

namespace factory {

const char *resultName(Result r) {
    switch (r) {
    case Result::Pass:
        return "PASS";
    case Result::Fail:
        return "FAIL";
    case Result::Done:
        return "DONE";
    case Result::Skip:
        return "SKIP";
    case Result::Aborted:
        return "ABORTED";
    }
    return "?";
}

const char *outcomeName(Outcome o) {
    switch (o) {
    case Outcome::Pass:
        return "pass";
    case Outcome::Fail:
        return "fail";
    case Outcome::Aborted:
        return "aborted";
    case Outcome::LinkLost:
        return "link-lost";
    }
    return "?";
}

} // namespace factory
