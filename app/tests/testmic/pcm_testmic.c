/* The test microphone: a capture-only ALSA PCM that plays a raw file in one fixed format,
 * rate and channel count, paced by a timer as a real device would be, and digital silence
 * once the file is over. Configuration (see testmic-config):
 *
 *   pcm.default { type halvoro_testmic file "/path/raw" format "S16_LE" rate 48000 channels 1 }
 *
 * With `lose_after N` the device is lost after N frames: every read fails with ENODEV, as
 * when a USB microphone is pulled out. With `xrun_after N` the reader is told of one overrun
 * once N frames have been produced (no frame of the file is lost by it).
 *
 * The hardware pointer follows the monotonic clock from the start of the stream a period at
 * a time, as a sound card's interrupts do, but never runs more than one buffer ahead of the
 * reader, so a slow reader (a loaded test machine) gets every frame of the file in order
 * instead of an overrun. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

struct testmic {
  snd_pcm_ioplug_t io;
  unsigned char *data;
  size_t size;
  size_t read_pos;
  size_t lose_at;   /* byte position where the device is lost; 0: never */
  uint64_t xrun_at; /* frames produced when the one overrun happens; 0: never */
  snd_pcm_format_t format;
  unsigned int rate;
  unsigned int channels;
  size_t frame_bytes;
  int timer_fd;
  struct timespec started;
  int running;
};

static uint64_t frames_since(const struct testmic *mic, const struct timespec *now) {
  int64_t ns =
      (int64_t)(now->tv_sec - mic->started.tv_sec) * 1000000000LL + (now->tv_nsec - mic->started.tv_nsec);
  if (ns < 0) return 0;
  uint64_t sec = (uint64_t)ns / 1000000000ULL, rest = (uint64_t)ns % 1000000000ULL;
  return sec * mic->rate + rest * mic->rate / 1000000000ULL;
}

static int arm_timer(struct testmic *mic, int on) {
  struct itimerspec setup_desc;
  memset(&setup_desc, 0, sizeof setup_desc);
  if (on) {
    uint64_t ns = (uint64_t)mic->io.period_size * 1000000000ULL / mic->rate;
    if (ns == 0) ns = 1000000;
    setup_desc.it_interval.tv_sec = (time_t)(ns / 1000000000ULL);
    setup_desc.it_interval.tv_nsec = (long)(ns % 1000000000ULL);
    setup_desc.it_value = setup_desc.it_interval;
  }
  return timerfd_settime(mic->timer_fd, 0, &setup_desc, NULL) < 0 ? -errno : 0;
}

static int testmic_start(snd_pcm_ioplug_t *io) {
  struct testmic *mic = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &mic->started);
  mic->running = 1;
  return arm_timer(mic, 1);
}

static int testmic_prepare(snd_pcm_ioplug_t *io) {
  struct testmic *mic = io->private_data;
  mic->running = 0; /* the pointers start again from 0 */
  return arm_timer(mic, 0);
}

static int testmic_stop(snd_pcm_ioplug_t *io) {
  struct testmic *mic = io->private_data;
  mic->running = 0;
  return arm_timer(mic, 0);
}

static snd_pcm_sframes_t testmic_pointer(snd_pcm_ioplug_t *io) {
  struct testmic *mic = io->private_data;
  if (!mic->running) return (snd_pcm_sframes_t)io->hw_ptr;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t produced = frames_since(mic, &now) / io->period_size * io->period_size;
  if (mic->xrun_at && produced >= mic->xrun_at) {
    mic->xrun_at = 0;
    return -EPIPE;
  }
  uint64_t limit = (uint64_t)io->appl_ptr + io->buffer_size;
  if (produced > limit) produced = limit;
  return (snd_pcm_sframes_t)produced;
}

static snd_pcm_sframes_t testmic_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                          snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  struct testmic *mic = io->private_data;
  if (mic->lose_at) {
    if (mic->read_pos >= mic->lose_at) return -ENODEV;
    size_t left = (mic->lose_at - mic->read_pos) / mic->frame_bytes;
    if (size > left) size = left;
  }
  unsigned char *dst = (unsigned char *)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
  size_t want = size * mic->frame_bytes;
  size_t have = mic->size - mic->read_pos;
  size_t n = want < have ? want : have;
  memcpy(dst, mic->data + mic->read_pos, n);
  mic->read_pos += n;
  if (n < want) {
    size_t bytes_per_sample = mic->frame_bytes / mic->channels;
    snd_pcm_format_set_silence(mic->format, dst + n, (unsigned int)((want - n) / bytes_per_sample));
  }
  return (snd_pcm_sframes_t)size;
}

static int testmic_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                                unsigned short *revents) {
  struct testmic *mic = io->private_data;
  (void)pfd;
  (void)nfds;
  uint64_t ticks;
  /* Drain the timer so the next poll sleeps until the next period. */
  while (read(mic->timer_fd, &ticks, sizeof ticks) > 0) {
  }
  *revents = POLLIN;
  return 0;
}

static int testmic_close(snd_pcm_ioplug_t *io) {
  struct testmic *mic = io->private_data;
  close(mic->timer_fd);
  free(mic->data);
  free(mic);
  return 0;
}

static const snd_pcm_ioplug_callback_t testmic_callbacks = {
    .start = testmic_start,
    .stop = testmic_stop,
    .pointer = testmic_pointer,
    .transfer = testmic_transfer,
    .close = testmic_close,
    .prepare = testmic_prepare,
    .poll_revents = testmic_poll_revents,
};

static int read_file(const char *path, unsigned char **data, size_t *size) {
  FILE *file = fopen(path, "rb");
  if (!file) return -errno;
  unsigned char *buffer = NULL;
  size_t length = 0, capacity = 0;
  for (;;) {
    if (length == capacity) {
      capacity = capacity ? capacity * 2 : 65536;
      unsigned char *grown = realloc(buffer, capacity);
      if (!grown) {
        free(buffer);
        fclose(file);
        return -ENOMEM;
      }
      buffer = grown;
    }
    size_t got = fread(buffer + length, 1, capacity - length, file);
    length += got;
    if (got == 0) break;
  }
  int failed = ferror(file);
  fclose(file);
  if (failed) {
    free(buffer);
    return -EIO;
  }
  *data = buffer;
  *size = length;
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(halvoro_testmic) {
  (void)root;
  const char *path = NULL, *format_name = NULL;
  long rate = 0, channels = 0, lose_after = 0, xrun_after = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *entry = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(entry, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "file") == 0) {
      if (snd_config_get_string(entry, &path) < 0) return -EINVAL;
    } else if (strcmp(id, "format") == 0) {
      if (snd_config_get_string(entry, &format_name) < 0) return -EINVAL;
    } else if (strcmp(id, "rate") == 0) {
      if (snd_config_get_integer(entry, &rate) < 0) return -EINVAL;
    } else if (strcmp(id, "channels") == 0) {
      if (snd_config_get_integer(entry, &channels) < 0) return -EINVAL;
    } else if (strcmp(id, "lose_after") == 0) {
      if (snd_config_get_integer(entry, &lose_after) < 0 || lose_after < 0) return -EINVAL;
    } else if (strcmp(id, "xrun_after") == 0) {
      if (snd_config_get_integer(entry, &xrun_after) < 0 || xrun_after < 0) return -EINVAL;
    } else {
      SNDERR("halvoro_testmic: unknown field %s", id);
      return -EINVAL;
    }
  }
  if (!path || !format_name || rate <= 0 || channels <= 0) {
    SNDERR("halvoro_testmic: file, format, rate and channels are required");
    return -EINVAL;
  }
  /* A microphone: it has no playback side. */
  if (stream != SND_PCM_STREAM_CAPTURE) return -ENODEV;

  snd_pcm_format_t format = snd_pcm_format_value(format_name);
  int bits = snd_pcm_format_physical_width(format);
  if (format == SND_PCM_FORMAT_UNKNOWN || bits <= 0 || bits % 8 != 0) {
    SNDERR("halvoro_testmic: unusable format %s", format_name);
    return -EINVAL;
  }

  struct testmic *mic = calloc(1, sizeof *mic);
  if (!mic) return -ENOMEM;
  mic->format = format;
  mic->rate = (unsigned int)rate;
  mic->channels = (unsigned int)channels;
  mic->frame_bytes = (size_t)(bits / 8) * mic->channels;
  mic->lose_at = (size_t)lose_after * mic->frame_bytes;
  mic->xrun_at = (uint64_t)xrun_after;
  int err = read_file(path, &mic->data, &mic->size);
  if (err < 0) {
    SNDERR("halvoro_testmic: cannot read %s", path);
    free(mic);
    return err;
  }
  mic->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (mic->timer_fd < 0) {
    err = -errno;
    free(mic->data);
    free(mic);
    return err;
  }

  mic->io.version = SND_PCM_IOPLUG_VERSION;
  mic->io.name = "Halvoro test microphone";
  mic->io.callback = &testmic_callbacks;
  mic->io.private_data = mic;
  mic->io.poll_fd = mic->timer_fd;
  mic->io.poll_events = POLLIN;
  mic->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  err = snd_pcm_ioplug_create(&mic->io, name, stream, mode);
  if (err < 0) {
    close(mic->timer_fd);
    free(mic->data);
    free(mic);
    return err;
  }

  static const unsigned int access_list[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  unsigned int format_list[] = {(unsigned int)format};
  if ((err = snd_pcm_ioplug_set_param_list(&mic->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access_list)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&mic->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format_list)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_CHANNELS, mic->channels,
                                             mic->channels)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_RATE, mic->rate, mic->rate)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&mic->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&mic->io);
    return err;
  }

  *pcmp = mic->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(halvoro_testmic)
