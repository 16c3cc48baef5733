package com.fp.FingerprintDaemon;

import java.util.ArrayList;
import java.util.List;

// The Java side of a fingerprint daemon service as the HAL library expects
// it: 14 native methods that the library binds when it is loaded, and the
// method notify through which the library reports fingerprint messages.
// Each message is kept with the name of this object and of the thread that
// delivered it.
public class FingerprintDaemonNative {
    private static final List<String> messages = new ArrayList<>();
    private final String name;

    public FingerprintDaemonNative(String name) {
        this.name = name;
    }

    static native int nativeAuthenticate(long sessionId, int groupId);
    static native int nativeStopAuthentication();
    static native int nativeEnroll(byte[] token, int groupId, int timeout);
    static native int nativeSetActiveGroup(int groupId, byte[] path);
    static native long nativePreEnroll();
    static native int nativePostEnroll();
    static native int nativeStopEnrollment();
    static native int nativeRemove(int fingerId, int groupId);
    static native long nativeGetAuthenticatorId();
    static native int nativeOpenHal();
    static native int nativeCloseHal();
    static native void nativeInit(FingerprintDaemonNative daemon);
    static native int[] nativeGetEnrolledFids();
    static native int nativeServiceControl(int id, int value);

    public void notify(int type, int arg1, int arg2, int arg3) {
        synchronized (messages) {
            messages.add(type + " " + arg1 + " " + arg2 + " " + arg3 + " to " + name + " on "
                    + Thread.currentThread().getName());
            messages.notifyAll();
        }
    }

    public static void load(String path) {
        System.load(path);
    }

    // Waits up to `millis` for `count` messages, then hands all over.
    public static String[] take(int count, long millis) throws InterruptedException {
        long end = System.currentTimeMillis() + millis;
        synchronized (messages) {
            while (messages.size() < count && System.currentTimeMillis() < end) {
                messages.wait(Math.max(1, end - System.currentTimeMillis()));
            }
            String[] out = messages.toArray(new String[0]);
            messages.clear();
            return out;
        }
    }
}
