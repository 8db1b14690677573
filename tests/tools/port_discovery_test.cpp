// Port discovery over a made-up /dev and /sys: what a machine with two USB
// printers, USB serial adapters and on-board UARTs looks like to the kernel.
#include "tools/port_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/program_run.h"

namespace {

namespace fs = std::filesystem;

// One row of the table: name becomes the test's suffix through the lambda at the end of the suite,
// so it may hold only letters, digits and underscores; deviceId is the text handed to
// ModelCodeFromDeviceId and code the number it must return.
struct ModelCase {
  const char* name;
  std::string deviceId;
  int code;
};

class ModelCodeTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelCodeTest, PicksWhatTheDriverPicks) {
  EXPECT_EQ(tools::ModelCodeFromDeviceId(GetParam().deviceId), GetParam().code);
}

// 250 filler bytes: with "MFG:" before them and ";" after, the "D" of DESCRIPTION lands at byte
// 255, so only that one letter of the key lies within the 256 bytes read.
const std::string kPad(250, 'x');

// Each case runs as DeviceIds/ModelCodeTest.<name>. In the cut case "MFG:", 238 bytes, ";" and
// "DESCRIPTION:" take exactly 255 bytes, so at most the "U" of the description is read, and that
// leading part matches the entry searched first, code 1.
INSTANTIATE_TEST_SUITE_P(
    DeviceIds, ModelCodeTest,
    testing::Values(ModelCase{"S91_300", "MFG:Norv;MDL:S91;DESCRIPTION:USB Printer S91 300DPI;", 6},
                    ModelCase{"R5", "MFG:Norv;DESCRIPTION:USB Printer R5;CLS:PRINTER;", 1},
                    ModelCase{"R5_300_last_without_semicolon", "MFG:Norv;DESCRIPTION:USB Printer R5 300DPI", 4},
                    ModelCase{"L46", "DESCRIPTION:USB Printer L46;", 2},
                    ModelCase{"Generic", "DESCRIPTION:USB Printer Generic;", 7},
                    // A leading part matches the first entry searched that begins with it.
                    ModelCase{"empty_description", "MFG:Norv;DESCRIPTION:;", 1},
                    ModelCase{"short_description", "DESCRIPTION:USB Printer;", 1},
                    ModelCase{"S_prefix", "DESCRIPTION:USB Printer S;", 3},
                    ModelCase{"lower_case", "DESCRIPTION:usb printer r5;", 0},
                    ModelCase{"one_more_character", "DESCRIPTION:USB Printer R5X;", 0},
                    ModelCase{"only_DES_and_MODEL", "DES:USB Printer R5;MODEL:R5;", 0},
                    ModelCase{"no_id", "", 0},
                    // The driver reads 256 bytes of text: a key past them is unseen, and a
                    // description cut there matches as far as it goes.
                    ModelCase{"beyond_what_the_driver_reads", "MFG:" + kPad + ";DESCRIPTION:USB Printer R5;", 0},
                    ModelCase{"cut_where_the_driver_stops_reading",
                              "MFG:" + std::string(238, 'x') + ";DESCRIPTION:USB Printer L46;", 1}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// Keys match whole: a key after "; " is still found, the last field needs no ";", and neither
// "DES" (only the start of DESCRIPTION) nor "MODEL" (absent) finds anything, so both give an empty
// string.
TEST(DeviceIdField, ReadsKeysExactly) {
  const std::string id = "MFG:Norv Kest; MDL:S91;DESCRIPTION:USB Printer S91;CMD:ESC";
  EXPECT_EQ(tools::DeviceIdField(id, "MFG"), "Norv Kest");
  EXPECT_EQ(tools::DeviceIdField(id, "MDL"), "S91");
  EXPECT_EQ(tools::DeviceIdField(id, "CMD"), "ESC");
  EXPECT_EQ(tools::DeviceIdField(id, "DES"), "");
  EXPECT_EQ(tools::DeviceIdField(id, "MODEL"), "");
}

class DiscoveryTree : public testing::Test {
 protected:
  // Each test gets its own tree, named after the test, under the temporary directory; remove_all
  // runs first so files an earlier run left never add ports.
  void SetUp() override {
    root_ = fs::path(kest_test::TempDir()) / testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    roots_.dev = (root_ / "dev").string();
    roots_.sys = (root_ / "sys").string();
    fs::create_directories(roots_.dev);
    fs::create_directories(roots_.sys);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Touch(const fs::path& p, const std::string& text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Lays out a USB printer where discovery looks for one: the node under dev/usb and, unless id is
  // null, its device ID under sys/class/usbmisc/<name>/device/ieee1284_id.
  void UsbPrinter(const std::string& name, const char* id) {
    Touch(fs::path(roots_.dev) / "usb" / name);
    if (id != nullptr) Touch(fs::path(roots_.sys) / "class/usbmisc" / name / "device/ieee1284_id", id);
  }

  fs::path root_;
  tools::DiscoveryRoots roots_;
};

TEST_F(DiscoveryTree, NothingAttached) { EXPECT_TRUE(tools::DiscoverPorts(roots_).empty()); }

TEST_F(DiscoveryTree, UsbPrintersWithTheirDeviceIds) {
  UsbPrinter("lp10", "MFG:Other;MDL:Laser;DESCRIPTION:Office Laser;\n");
  // The long keys MANUFACTURER and MODEL fill manufacturer and model just as MFG and MDL do, and
  // the file's trailing newline is not kept in description.
  UsbPrinter("lp0", "MANUFACTURER:Norv Kest;MODEL:S91;DESCRIPTION:USB Printer S91 300DPI;\n");
  UsbPrinter("lp2", nullptr);
  // hiddev0 sits under dev/usb but is not an lp node, so three ports are expected, not four.
  Touch(fs::path(roots_.dev) / "usb/hiddev0");

  const auto ports = tools::DiscoverPorts(roots_);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].device, roots_.dev + "/usb/lp0");
  EXPECT_EQ(ports[0].kind, "usb");
  EXPECT_EQ(ports[0].manufacturer, "Norv Kest");
  EXPECT_EQ(ports[0].model, "S91");
  EXPECT_EQ(ports[0].description, "USB Printer S91 300DPI");
  EXPECT_EQ(ports[0].modelCode, 6);
  EXPECT_EQ(ports[0].mapTarget, "usblp:" + roots_.dev + "/usb/lp0");
  EXPECT_EQ(ports[0].note, "");

  EXPECT_EQ(ports[1].device, roots_.dev + "/usb/lp2");
  EXPECT_EQ(ports[1].deviceId, "");
  EXPECT_NE(ports[1].note.find("no device ID"), std::string::npos) << ports[1].note;

  // Ordered by number, not by name.
  EXPECT_EQ(ports[2].device, roots_.dev + "/usb/lp10");
  EXPECT_EQ(ports[2].modelCode, 0);
  EXPECT_EQ(ports[2].manufacturer, "Other");
  EXPECT_NE(ports[2].note.find("generic"), std::string::npos) << ports[2].note;
}

TEST_F(DiscoveryTree, SerialLinesWithStableNamesAndOnlyUartsThatHaveHardware) {
  const fs::path dev = roots_.dev;
  Touch(dev / "ttyUSB0");
  Touch(dev / "ttyACM0");
  Touch(dev / "ttyS0");
  Touch(dev / "ttyS1");
  Touch(dev / "ttyS2");
  Touch(dev / "ttySomething");
  // ttyS0 has type 4 and is listed; ttyS1 with type 0, ttyS2 with no type file and ttySomething
  // are not, which leaves three ports in the order USB, ACM, then on-board.
  Touch(fs::path(roots_.sys) / "class/tty/ttyS0/type", "4\n");
  Touch(fs::path(roots_.sys) / "class/tty/ttyS1/type", "0\n");
  fs::create_directories(dev / "serial/by-id");
  // The relative by-id link resolves to ttyUSB0, making it that port's stableName and the path in
  // its mapTarget; ttyACM0 has no link and falls back to its device path.
  fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");

  const auto ports = tools::DiscoverPorts(roots_);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].device, (dev / "ttyUSB0").string());
  EXPECT_EQ(ports[0].kind, "serial");
  EXPECT_EQ(ports[0].stableName, (dev / "serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0").string());
  EXPECT_EQ(ports[0].mapTarget, "tty:" + ports[0].stableName);
  EXPECT_EQ(ports[1].device, (dev / "ttyACM0").string());
  EXPECT_EQ(ports[1].stableName, "");
  EXPECT_EQ(ports[1].mapTarget, "tty:" + ports[1].device);
  EXPECT_EQ(ports[2].device, (dev / "ttyS0").string());
  EXPECT_EQ(ports[2].modelCode, 0);
}

// With no roots given, discovery reads this machine, so only what every result must hold is
// checked, never a count.
TEST(Discovery, RunsOnThisMachine) {
  // Whatever is attached here, every port found has a device and a target.
  for (const auto& port : tools::DiscoverPorts()) {
    EXPECT_FALSE(port.device.empty());
    EXPECT_FALSE(port.mapTarget.empty());
  }
}

}  // namespace
