## Runs the test blocks of one test file against the built module.
## Usage: octave-cli --no-gui --norc --quiet --no-history run_octave_test.m test_name
## QIV3_MEX_DIR names the folder that holds qiv3.mex; QIV3_SOURCE_DIR the source tree.
1;
args = argv ();
name = args{end};
here = fileparts (mfilename ("fullpath"));
src = getenv ("QIV3_SOURCE_DIR");
if (isempty (src))
  src = fileparts (fileparts (here));
endif
addpath (getenv ("QIV3_MEX_DIR"));
addpath (here);
addpath (fullfile (src, "models"));
addpath (fullfile (src, "examples"));
[n, nmax] = test (name, "quiet", stdout);
printf ("%d passed, %d failed\n", n, nmax - n);
if (nmax == 0 || n < nmax)
  exit (1);
endif
exit (0);
