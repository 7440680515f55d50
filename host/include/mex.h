/* The stand-in host: the part of the MEX interface that qiv3 uses, plus the few constructors
 * that tests need to build inputs. Written for the module's tests; it is not a platform header.
 * Errors raised with mexErrMsgTxt end the command by throwing qiv3_host::command_error, which the
 * test harness catches. */
#ifndef QIV3_HOST_MEX_H
#define QIV3_HOST_MEX_H

#include <cstddef>
#include <cstdint>

#ifdef QIV3_32BIT
typedef int mwSize;
typedef int mwIndex;
#else
typedef size_t mwSize;
typedef size_t mwIndex;
#endif

struct mxArray_tag;
typedef struct mxArray_tag mxArray;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT32_CLASS
} mxClassID;

typedef bool mxLogical;
typedef char mxChar;

extern "C" {

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* printing and errors */
int mexPrintf(const char* format, ...);
[[noreturn]] void mexErrMsgTxt(const char* message);

/* queries */
bool mxIsChar(const mxArray* a);
bool mxIsStruct(const mxArray* a);
bool mxIsCell(const mxArray* a);
bool mxIsDouble(const mxArray* a);
bool mxIsComplex(const mxArray* a);
bool mxIsSparse(const mxArray* a);
mxClassID mxGetClassID(const mxArray* a);
size_t mxGetM(const mxArray* a);
size_t mxGetN(const mxArray* a);
mwSize mxGetNumberOfDimensions(const mxArray* a);
size_t mxGetNumberOfElements(const mxArray* a);
char* mxArrayToString(const mxArray* a);
int mxGetString(const mxArray* a, char* buffer, mwSize length);
mxArray* mxGetField(const mxArray* a, mwIndex index, const char* name);
mxArray* mxGetCell(const mxArray* a, mwIndex index);
double* mxGetPr(const mxArray* a);
double* mxGetPi(const mxArray* a);
void* mxGetData(const mxArray* a);
mwIndex* mxGetIr(const mxArray* a);
mwIndex* mxGetJc(const mxArray* a);
mwSize mxGetNzmax(const mxArray* a);

/* constructors used by the module */
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity);

/* constructors and setters for building inputs in tests */
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid, mxComplexity complexity);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity);
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n);
mxArray* mxCreateCharMatrixFromStrings(mwSize m, const char** rows);
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** fieldnames);
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
int mxAddField(mxArray* a, const char* name);
void mxSetField(mxArray* a, mwIndex index, const char* name, mxArray* value);
void mxSetCell(mxArray* a, mwIndex index, mxArray* value);
void mxDestroyArray(mxArray* a);
}

#endif
