package fpjni;

// A Java class whose native method the HAL's JNI helpers bind; the Java side
// calls it through the JVM as the framework would.
public class Probe {
    static native int twice(int value);

    static int callTwice(int value) {
        return twice(value);
    }
}
