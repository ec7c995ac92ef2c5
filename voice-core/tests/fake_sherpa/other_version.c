/* The detector library as another version would ship it: every call the
   program binds is there, and only the version answers. */
#include <stdint.h>

const char* SherpaOnnxGetVersionStr(void) { return "1.12.0"; }
const void* SherpaOnnxCreateVoiceActivityDetector(const void* config, float buffer_seconds) {
  (void)config;
  (void)buffer_seconds;
  return 0;
}
void SherpaOnnxDestroyVoiceActivityDetector(const void* vad) { (void)vad; }
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const void* vad, const float* samples, int32_t n) {
  (void)vad;
  (void)samples;
  (void)n;
}
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const void* vad) { (void)vad; return 1; }
int32_t SherpaOnnxVoiceActivityDetectorDetected(const void* vad) { (void)vad; return 0; }
void SherpaOnnxVoiceActivityDetectorPop(const void* vad) { (void)vad; }
void SherpaOnnxVoiceActivityDetectorClear(const void* vad) { (void)vad; }
const void* SherpaOnnxVoiceActivityDetectorFront(const void* vad) { (void)vad; return 0; }
void SherpaOnnxDestroySpeechSegment(const void* segment) { (void)segment; }
void SherpaOnnxVoiceActivityDetectorReset(const void* vad) { (void)vad; }
