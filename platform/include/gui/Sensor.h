// A sensor of the sensor service, as its manager hands it out.
#pragma once

namespace android {

class Sensor;

} // namespace android
