#include "codec/AacDecoder.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kavro {

namespace {
// Largest number of output samples one access unit may give (a 2048-sample frame at 8 kHz is
// 2048; higher input rates give fewer).
constexpr int kMaxOutSamples = 4096;
}  // namespace

class AacDecoder::Impl {
public:
    ~Impl() {
        swr_free(&swr_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }

    bool Open(const uint8_t* config, size_t length) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!codec || !config || length == 0 || length > 64) return false;
        ctx_ = avcodec_alloc_context3(codec);
        if (!ctx_) return false;
        ctx_->extradata = static_cast<uint8_t*>(av_mallocz(length + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx_->extradata) return false;
        std::memcpy(ctx_->extradata, config, length);
        ctx_->extradata_size = static_cast<int>(length);
        ctx_->thread_count = 1;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) return false;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        return packet_ && frame_;
    }

    bool Decode(const uint8_t* au, size_t length, std::vector<int16_t>* out) {
        if (!ctx_ || !au || length == 0 || length > (1u << 20)) return false;
        // The decoder reads past the unit's end: a padded copy.
        padded_.assign(au, au + length);
        padded_.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = padded_.data();
        packet_->size = static_cast<int>(length);
        const int sent = avcodec_send_packet(ctx_, packet_);
        packet_->data = nullptr;
        packet_->size = 0;
        if (sent < 0) return false;
        bool any = false;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            any = Convert(out) || any;
            av_frame_unref(frame_);
        }
        return any;
    }

private:
    bool Convert(std::vector<int16_t>* out) {
        const int rate = frame_->sample_rate;
        const int channels = frame_->ch_layout.nb_channels;
        if (rate < 7350 || rate > 96000 || channels < 1 || channels > 8 || frame_->nb_samples <= 0)
            return false;
        if (!swr_ || rate != inRate_ || channels != inChannels_ || frame_->format != inFormat_) {
            swr_free(&swr_);
            AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
            if (swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_S16, kOutputRate, &frame_->ch_layout,
                                    static_cast<AVSampleFormat>(frame_->format), rate, 0, nullptr) < 0 ||
                swr_init(swr_) < 0) {
                swr_free(&swr_);
                return false;
            }
            inRate_ = rate;
            inChannels_ = channels;
            inFormat_ = frame_->format;
        }
        int16_t buffer[kMaxOutSamples];
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(buffer)};
        const int n = swr_convert(swr_, dst, kMaxOutSamples,
                                  const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
        if (n <= 0) return false;
        out->insert(out->end(), buffer, buffer + n);
        return true;
    }

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* swr_ = nullptr;
    int inRate_ = 0;
    int inChannels_ = 0;
    int inFormat_ = -1;
    std::vector<uint8_t> padded_;
};

AacDecoder::AacDecoder() = default;
AacDecoder::~AacDecoder() = default;

bool AacDecoder::Open(const uint8_t* config, size_t configLength) {
    impl_.reset(new (std::nothrow) Impl());
    failures_ = 0;
    if (impl_ && impl_->Open(config, configLength)) {
        config_.assign(config, config + configLength);
        return true;
    }
    impl_.reset();
    return false;
}

bool AacDecoder::IsOpen() const { return impl_ != nullptr; }

bool AacDecoder::Decode(const uint8_t* au, size_t length, std::vector<int16_t>* out) {
    if (!impl_ || !out) return false;
    if (impl_->Decode(au, length, out)) {
        failures_ = 0;
        return true;
    }
    // Damaged units can leave the decoder with a configuration from the damage (a bogus program
    // config element) that makes it refuse every good unit after: started anew from the
    // description's configuration after a run of units without sound.
    if (++failures_ >= kFailuresBeforeReopen) {
        failures_ = 0;
        std::unique_ptr<Impl> fresh(new (std::nothrow) Impl());
        if (fresh && fresh->Open(config_.data(), config_.size())) impl_ = std::move(fresh);
    }
    return false;
}

}  // namespace kavro
