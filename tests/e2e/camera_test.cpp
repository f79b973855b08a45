// The camera test end to end, with the stand-in camera library: where the library is found,
// what its factory functions receive, and the image bytes that come back.
#include "daemon_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The tests send the same actions under either subcommand and expect one shared state: a library
// entered through 5 is left or read through 6.
constexpr uint8_t kCam5 = 5, kCam6 = 6;
// These are values of the first payload byte. The sensor action takes the sensor id from the
// second byte and fails when that byte is missing.
constexpr uint8_t kEnter = 1, kImage = 2, kLeave = 3, kSensor = 4;
// This is both the length of the image response and the result code of a successful image action,
// however few image bytes were available.
constexpr int kRspBytes = 768;
const std::string kCamera = "camera";
const std::string kDefaultLib = "/system/lib/hw/camera.default.so";

std::string setTestmode(int sensor) {
    return "set_testmode 12 4 0 " + std::to_string(sensor) + " 640 480";
}

// `n` bytes of a pattern that shows where each byte came from.
std::string image(size_t n) {
    std::string s(n, 0);
    // The bytes run 1, 8, 15 and so on, wrapping at 256, so the pattern repeats every 256 bytes. A
    // shifted copy within one period shows up as a mismatch.
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(i * 7 + 1);
    return s;
}

// The response: the first `n` bytes of image(...), zeros after them.
Bytes response(size_t n) {
    std::string img = image(n);
    Bytes b(kRspBytes, 0);
    // Both bounds matter: 100 bytes leave 668 zeros at the end, while 614400 bytes stop at the 768
    // the response holds.
    for (size_t i = 0; i < n && i < b.size(); i++)
        b[i] = static_cast<uint8_t>(img[i]);
    return b;
}

class CameraTest : public DaemonTest {
  protected:
    // Gives the library calls recorded since the previous use, so a step is compared with its own
    // calls and not with the whole history.
    Lines newCalls() { return calls_.take(hs.simCalls(kCamera)); }

    FreshLines calls_;
};

// The platform's module search for "camera": each variant property with a value, /vendor then
// /system; then the default, /vendor then /system.
TEST_F(CameraTest, TheLibraryIsFoundByTheModuleSearch) {
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> properties;
        Lines files;
        std::string chosen;
        int result;
    } cases[] = {
        {"ro.hardware's file under /system",
         {{"ro.hardware", "zelk"}},
         {"/system/lib/hw/camera.zelk.so", "/system/lib/hw/camera.default.so"},
         "/system/lib/hw/camera.zelk.so",
         0},
        {"no properties: the default under /vendor",
         {},
         {"/vendor/lib/hw/camera.default.so"},
         "/vendor/lib/hw/camera.default.so",
         0},
        {"vendor before system",
         {{"ro.product.board", "brd"}},
         {"/system/lib/hw/camera.brd.so", "/vendor/lib/hw/camera.brd.so"},
         "/vendor/lib/hw/camera.brd.so",
         0},
        {"the properties in their order",
         {{"ro.hardware", "none"}, {"ro.board.platform", "plt"}, {"ro.arch", "arm"}},
         {"/vendor/lib/hw/camera.arm.so", "/system/lib/hw/camera.plt.so"},
         "/system/lib/hw/camera.plt.so",
         0},
        {"ro.arch",
         {{"ro.arch", "arm"}},
         {"/system/lib/hw/camera.arm.so", "/vendor/lib/hw/camera.default.so"},
         "/system/lib/hw/camera.arm.so",
         0},
        {"none: the last candidate", {{"ro.hardware", "zelk"}}, {}, kDefaultLib, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handset::Handset h;
        station::Server s;
        h.makeDir("/dev/__sim__/camera");
        for (const auto &f : c.files)
            h.withCamera("camera.full.so", f);
        for (const auto &p : c.properties)
            h.setProperty(p.first, p.second);
        ASSERT_EQ(s.listen(), station::Status::Ok) << s.error();
        h.startDaemon();
        ASSERT_EQ(s.waitDaemon(kConnectMs), station::Status::Ok) << s.error();
        station::Reply r;
        ASSERT_EQ(s.request(kCam5, {kEnter}, &r, kReplyMs), station::Status::Ok) << s.error();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(h.countLog("loadlibrary_camera_so(): path =" + c.chosen), 1);
        if (c.result == 0) {
            EXPECT_EQ(h.simCalls(kCamera), (Lines{"load " + c.chosen, setTestmode(0)}));
        }
    }
}

TEST_F(CameraTest, SensorIdIsPassedAndResetAndResultsComeBack) {
    hs.withCamera();
    start();
    const struct {
        const char *name;
        uint8_t sub;
        Bytes payload;
        std::string config;
        int result;
        Lines calls;
    } steps[] = {
        {"image before loading", kCam5, {kImage}, "", -1, {}},
        {"leave before loading", kCam6, {kLeave}, "", -1, {}},
        {"sensor 1", kCam5, {kSensor, 1}, "", 0, {}},
        {"enter", kCam5, {kEnter}, "", 0, {"load " + kDefaultLib, setTestmode(1)}},
        {"leave resets the sensor", kCam6, {kLeave}, "", 0, {"close_testmode"}},
        {"enter again, loaded again", kCam6, {kEnter, 7}, "", 0, {setTestmode(0)}},
        {"enter fails", kCam5, {kEnter}, "set_testmode -3\n", -1, {setTestmode(0)}},
        {"image fails", kCam5, {kImage}, "cam_from_buf -2\n", -1, {"cam_from_buf 614400"}},
        {"sensor 2, leave fails", kCam5, {kSensor, 2}, "close_testmode -1\n", 0, {}},
        {"leave fails and still resets",
         kCam5,
         {kLeave},
         "close_testmode -1\n",
         -1,
         {"close_testmode"}},
        {"enter with sensor 0", kCam5, {kEnter}, "", 0, {setTestmode(0)}},
        {"other action", kCam5, {9, 9}, "", 0, {}},
        {"sensor without its id", kCam5, {kSensor}, "", -1, {}},
        {"no action", kCam6, {}, "", -1, {}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        hs.writeSim(kCamera, "config", s.config);
        station::Reply r = ask(s.sub, s.payload);
        EXPECT_EQ(r.result, s.result);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(newCalls(), s.calls);
    }
    EXPECT_GE(hs.countLog("testmipiCamParal  data[0] = 4, data[1] = 1,  rsp_size =2048, "
                          "sensor_id=0 "),
              1);
    EXPECT_GE(hs.countLog("testmipiCamParal  data[0] = 1, data[1] = 0,  rsp_size =2048, "
                          "sensor_id=1 "),
              1);
}

// At most the image size reported, from the buffer the pointer designates after the call, into
// a zero-filled response of 768 bytes.
TEST_F(CameraTest, ImageBytes) {
    const struct {
        const char *name;
        size_t imageBytes;
        std::string config;
        int result;
        Bytes data;
        int reported;
    } cases[] = {
        {"whole image", 614400, "", kRspBytes, response(kRspBytes), 614400},
        {"small image", 100, "", kRspBytes, response(100), 100},
        {"768 bytes", 768, "", kRspBytes, response(kRspBytes), 768},
        {"replaced buffer", 1000, "replace 200\n", kRspBytes, response(200), 200},
        {"replaced buffer, larger", 1000, "replace 4096\n", kRspBytes, response(kRspBytes), 1000},
        {"negative size", 1000, "image_size -5\n", kRspBytes, Bytes(kRspBytes, 0), -5},
        {"null buffer", 1000, "null 1\n", -1, {}, 0},
    };
    hs.withCamera();
    start();
    ASSERT_EQ(ask(kCam5, {kEnter}).result, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hs.writeSim(kCamera, "image", image(c.imageBytes));
        hs.writeSim(kCamera, "config", c.config);
        int logged = hs.countLog("rec_image_size = " + std::to_string(c.reported));
        station::Reply r = ask(kCam6, {kImage});
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(hs.countLog("testmipiCamParal  rec_image_size = " + std::to_string(c.reported)),
                  logged + 1);
    }
}

TEST_F(CameraTest, MissingFunctions) {
    const struct {
        const char *name;
        std::string file;
        int enter, image, leave;
        Lines calls;
    } cases[] = {
        // Without the first function the library is closed again.
        {"no set-testmode", "camera.noset.so", -1, -1, -1, {"load " + kDefaultLib, "unload"}},
        // The functions resolved before the missing one stay usable.
        {"no close",
         "camera.noclose.so",
         0,
         kRspBytes,
         -1,
         {"load " + kDefaultLib, setTestmode(0), "cam_from_buf 614400"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        handset::Handset h;
        station::Server s;
        h.withCamera(c.file);
        ASSERT_EQ(s.listen(), station::Status::Ok) << s.error();
        h.startDaemon();
        ASSERT_EQ(s.waitDaemon(kConnectMs), station::Status::Ok) << s.error();
        station::Reply r;
        ASSERT_EQ(s.request(kCam5, {kEnter}, &r, kReplyMs), station::Status::Ok) << s.error();
        EXPECT_EQ(r.result, c.enter);
        ASSERT_EQ(s.request(kCam5, {kImage}, &r, kReplyMs), station::Status::Ok) << s.error();
        EXPECT_EQ(r.result, c.image);
        ASSERT_EQ(s.request(kCam5, {kLeave}, &r, kReplyMs), station::Status::Ok) << s.error();
        EXPECT_EQ(r.result, c.leave);
        EXPECT_EQ(h.simCalls(kCamera), c.calls);
    }
}

} // namespace
