// The two builds of the equations of motion side by side in one program.
//
// This program's own build lives in namespace qiv3, as the CMake options made it (the variant
// when QIV3_32BIT is on). The other build is the same multibody sources compiled a second time
// with the variant switch flipped, its namespace renamed to QIV3_OTHER_BUILD. build_flavour.cpp
// is compiled into both and gives each the same small interface on plain arrays, so that a test
// can ask for "the variant" and "the 64-bit build" whatever this program was built as.
#pragma once

#ifndef QIV3_OTHER_BUILD
#error "QIV3_OTHER_BUILD names the namespace of the other build (set by CMake)"
#endif

namespace variant_test {

// The inputs of one multibody_dynamics call apart from params. handF is ignored by the variant.
struct chain_inputs {
    double q[11], qdot[11], qdd[11], M[3], exF[2], handF[3];
};

// The ten outputs of one call.
struct chain_outputs {
    double residual[11], dq[121], dqdot[121], dqdd[121], gh[3];
    double contact_forces[6], contact_values[2], contact_points[6], frames[156], yzy[3];
};

}  // namespace variant_test

#define QIV3_BUILD_FLAVOUR_INTERFACE                                                              \
    namespace build_flavour {                                                                     \
    /* true for the 64-bit build, whose multibody_dynamics takes handF */                         \
    bool takes_hand_force();                                                                      \
    /* one multibody_dynamics call of this build */                                               \
    void evaluate(const double* params, const variant_test::chain_inputs& in,                     \
                  variant_test::chain_outputs& out);                                              \
    /* this build's residual and its q and qdot derivatives by complex step (step 1e-100) */      \
    void complex_step(const double* params, const variant_test::chain_inputs& in,                 \
                      double residual[11], double dq[121], double dqdot[121]);                    \
    }

namespace qiv3 {
QIV3_BUILD_FLAVOUR_INTERFACE
}
namespace QIV3_OTHER_BUILD {
QIV3_BUILD_FLAVOUR_INTERFACE
}

// The test side; not compiled into the other build, where qiv3 is a macro.
#ifndef qiv3
namespace variant_test {

struct build_api {
    const char* name;
    void (*evaluate)(const double*, const chain_inputs&, chain_outputs&);
    void (*complex_step)(const double*, const chain_inputs&, double*, double*, double*);
};

inline build_api own_build() {
    return {"own", qiv3::build_flavour::evaluate, qiv3::build_flavour::complex_step};
}
inline build_api other_build() {
    return {"other", QIV3_OTHER_BUILD::build_flavour::evaluate,
            QIV3_OTHER_BUILD::build_flavour::complex_step};
}
// The variant (16 arguments, the hand's own weight, exF along the thorax's Y axis).
inline build_api variant_build() {
    build_api b = qiv3::build_flavour::takes_hand_force() ? other_build() : own_build();
    b.name = "variant";
    return b;
}
// The 64-bit build (17 arguments, handF, exF along the world's Y axis).
inline build_api full_build() {
    build_api b = qiv3::build_flavour::takes_hand_force() ? own_build() : other_build();
    b.name = "64-bit";
    return b;
}

}  // namespace variant_test
#endif
