/* A control device with no elements. The test microphone needs it because an audio library
 * that enumerates ALSA devices counts "default" only when a control device of that name
 * opens:
 *
 *   ctl.default { type halvoro_testmic }
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

/* Frees the struct allocated by the open function below; once creation succeeds, this callback is
   the only place that memory is released. */
static void testmic_ctl_close(snd_ctl_ext_t *ext) { free(ext); }

static int testmic_ctl_elem_count(snd_ctl_ext_t *ext) {
  (void)ext;
  /* Reporting zero elements makes the device a control that opens but offers nothing to list, read
     or write. */
  return 0;
}

static int testmic_ctl_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id) {
  (void)ext;
  (void)offset;
  (void)id;
  /* With no elements, any list request is out of range. */
  return -EINVAL;
}

static snd_ctl_ext_key_t testmic_ctl_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id) {
  (void)ext;
  (void)id;
  /* Every lookup misses, so the attribute and integer callbacks below answer EINVAL for any key. */
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

static int testmic_ctl_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc,
                                     unsigned int *count) {
  (void)ext;
  (void)key;
  (void)type;
  (void)acc;
  (void)count;
  return -EINVAL;
}

static int testmic_ctl_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax,
                                        long *istep) {
  (void)ext;
  (void)key;
  (void)imin;
  (void)imax;
  (void)istep;
  return -EINVAL;
}

static int testmic_ctl_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
  (void)ext;
  (void)key;
  (void)value;
  return -EINVAL;
}

static int testmic_ctl_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value) {
  (void)ext;
  (void)key;
  (void)value;
  return -EINVAL;
}

static int testmic_ctl_read_event(snd_ctl_ext_t *ext, snd_ctl_elem_id_t *id, unsigned int *event_mask) {
  (void)ext;
  (void)id;
  (void)event_mask;
  /* No element ever changes, so there is never an event to report. */
  return -EAGAIN;
}

static const snd_ctl_ext_callback_t testmic_ctl_callbacks = {
    .close = testmic_ctl_close,
    .elem_count = testmic_ctl_elem_count,
    .elem_list = testmic_ctl_elem_list,
    .find_elem = testmic_ctl_find_elem,
    .get_attribute = testmic_ctl_get_attribute,
    .get_integer_info = testmic_ctl_get_integer_info,
    .read_integer = testmic_ctl_read_integer,
    .write_integer = testmic_ctl_write_integer,
    .read_event = testmic_ctl_read_event,
};

SND_CTL_PLUGIN_DEFINE_FUNC(halvoro_testmic) {
  (void)root;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *entry = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(entry, &id) < 0) continue;
    /* The fields ALSA configuration blocks commonly carry are skipped; the device takes no
       settings of its own. */
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    /* Any other field is rejected, so a misspelt option fails the open instead of being silently
       ignored. */
    SNDERR("halvoro_testmic: unknown field %s", id);
    return -EINVAL;
  }

  /* calloc leaves every field not set below at zero. */
  snd_ctl_ext_t *ext = calloc(1, sizeof *ext);
  if (!ext) return -ENOMEM;
  ext->version = SND_CTL_EXT_VERSION;
  ext->card_idx = 0;
  snprintf(ext->id, sizeof ext->id, "%s", "halvoro_testmic");
  snprintf(ext->driver, sizeof ext->driver, "%s", "halvoro_testmic");
  snprintf(ext->name, sizeof ext->name, "%s", "Halvoro test microphone");
  snprintf(ext->longname, sizeof ext->longname, "%s", "Halvoro test microphone");
  /* No descriptor to poll, since no event ever arrives. */
  ext->poll_fd = -1;
  ext->callback = &testmic_ctl_callbacks;
  ext->private_data = NULL;

  int err = snd_ctl_ext_create(ext, name, mode);
  /* On failure the struct is freed here; on success the handle owns it and testmic_ctl_close frees
     it. */
  if (err < 0) {
    free(ext);
    return err;
  }
  *handlep = ext->handle;
  return 0;
}

/* Exports the open function under the name that `type halvoro_testmic` selects. */
SND_CTL_PLUGIN_SYMBOL(halvoro_testmic)
