/*
 * Internal link between the delay and the test observer of
 * vxpthread_observer.h. Not exported.
 */
#ifndef VXPTHREAD_DELAY_OBSERVER_H
#define VXPTHREAD_DELAY_OBSERVER_H

#include "vxpthread.h"

/* Calls the current hook, if any, with the interval. True when the hook asks
 * for the delay to be skipped; false when there is no hook. */
bool vxpthread_observer_intercept(const vxpthread_interval *interval);

#endif /* VXPTHREAD_DELAY_OBSERVER_H */
