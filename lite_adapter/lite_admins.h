/*
 * The administrator list: the users who may receive the gateway data
 * source's login.
 *
 * The list is one text of entries separated by ",". Nothing is trimmed (a
 * blank after a comma belongs to the next entry) and empty entries are
 * skipped. The caller holds the settings for reading (lite_settings_read_begin).
 */
#ifndef TAVREL_LITE_ADMINS_H
#define TAVREL_LITE_ADMINS_H

#include "lite_settings.h"

/* 1 when some entry of the list equals the whole of `user_name`, ASCII case
 * ignored; 0 otherwise, also when there is no list or no name. The stored
 * list is only read, never altered, so every call sees every entry. */
int lite_is_administrator(const LiteSettings *settings, const char *user_name);

#endif /* TAVREL_LITE_ADMINS_H */
