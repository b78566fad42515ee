// The decoder interface and the stop-poll interface as a host sees them: slot
// order through raw table calls, and the progress event's two forms.
#include <gtest/gtest.h>

#include "codecs/decoder.h"
#include "host/raw_call.h"
#include "host/services/test_callback.h"
#include "host/services/test_scan_monitor.h"
#include "runtime/host/callback.h"
#include "runtime/host/engine_context.h"
#include "scanaccess/cache/decoder_buffers.h"

namespace decoder_interface_test {

namespace {

class SlotDecoder : public IDecoder {
public:
    bool Reset() override {
        ++resets;
        return true;
    }
    bool Decode(OutputBuffer* window) override {
        lastWindow = window;
        return false;
    }
    int resets = 0;
    OutputBuffer* lastWindow = nullptr;
};

TEST(DecoderInterface, SlotsOfIDecoderAndIScanMonitor) {
    SlotDecoder decoder;
    EXPECT_TRUE(testhost::RawCall<bool>(&decoder, DECODER_SLOT_RESET));
    EXPECT_EQ(decoder.resets, 1);
    OutputBuffer window(nullptr, 0, 0, 0, 0);
    EXPECT_FALSE(testhost::RawCall<bool>(&decoder, DECODER_SLOT_DECODE, &window));
    EXPECT_EQ(decoder.lastWindow, &window);

    testhost::TestScanMonitor monitor;
    monitor.StopAfter(1);
    EXPECT_EQ(testhost::RawCall<u32>(&monitor, SCAN_MONITOR_PERIODIC_STOP), 0u);
    EXPECT_NE(testhost::RawCall<u32>(&monitor, SCAN_MONITOR_QUICK_STOP), 0u);
    EXPECT_EQ(monitor.PeriodicTests(), 1u);
    EXPECT_EQ(monitor.QuickTests(), 1u);
    int record = 7;
    testhost::RawCall<void>(&monitor, SCAN_MONITOR_REPORT_EVENT, 42u, static_cast<u16>(3), static_cast<void*>(&record));
    ASSERT_EQ(monitor.Events().size(), 1u);
    EXPECT_EQ(monitor.Events()[0].event, 42u);
    EXPECT_EQ(monitor.Events()[0].kind, 3);
    EXPECT_EQ(monitor.Events()[0].record, &record);
}

TEST(DecoderInterface, TickGoesStraightToTheHostFunctionOfEitherForm) {
    testhost::RecordingCallback recorder;
    CCallBack filtered(recorder.UserData(), &testhost::RecordingCallback::Filtered, nullptr, nullptr);
    CCallBack direct(recorder.UserData(), &testhost::RecordingCallback::Direct, nullptr, nullptr);
    EngineContext context = {0, nullptr, nullptr, &filtered, nullptr, nullptr, nullptr};

    EXPECT_TRUE(DecoderTickReachesHost(&context));
    DecoderTick(&context, TICK_INFLATE_STORED_FLUSH);
    ASSERT_EQ(recorder.Events().size(), 1u);
    EXPECT_TRUE(recorder.Events()[0].filtered);
    EXPECT_EQ(recorder.Events()[0].event, EVENT_DECODER_TICK);
    EXPECT_EQ(recorder.Events()[0].code, 0);
    EXPECT_EQ(recorder.Events()[0].value, 49u);

    // The direct form drops event 14; the tick never reaches the host.
    context.callback = &direct;
    EXPECT_FALSE(DecoderTickReachesHost(&context));
    DecoderTick(&context, TICK_BZIP2_OUTPUT);
    EXPECT_EQ(recorder.Events().size(), 1u);
    // No context or no callback: nothing.
    context.callback = nullptr;
    DecoderTick(&context, 48);
    DecoderTick(nullptr, 48);
    EXPECT_FALSE(DecoderTickReachesHost(nullptr));
    EXPECT_EQ(recorder.Events().size(), 1u);
}

}  // namespace

}  // namespace decoder_interface_test
