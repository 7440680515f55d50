## Calls per second of "Dynamics" from Octave, with one output and with seven.
## Usage, from the project folder:
##   QIV3_MEX_DIR=build/mex octave-cli --no-history bench/octave_call_rate.m [model.json]
## model.json is a path (absolute, or relative to the current folder), such as
## models/benchmark_200.json, or a bare file name, which is looked up in models/ first;
## the default is benchmark_138.json.
1;
here = fileparts (mfilename ("fullpath"));
addpath (getenv ("QIV3_MEX_DIR"));
addpath (fullfile (here, "..", "models"));
args = argv ();
file = "benchmark_138.json";
if (! isempty (args) && ! strcmp (args{end}, mfilename ()) && numel (args{end}) > 5 ...
    && strcmp (args{end}(end-4:end), ".json"))
  file = args{end};
endif
model_file = file;
if (isempty (fileparts (file)))
  ## a bare name: the file in models/, or else the one in the current folder
  in_models = fullfile (here, "..", "models", file);
  if (! isempty (stat (in_models)) || isempty (stat (file)))
    model_file = in_models;
  endif
endif
if (isempty (stat (model_file)))
  error ("octave_call_rate: no model file %s", model_file);
endif
model = load_model (model_file);
evalc ("qiv3 ('Initialize', model)");
n = numel (model.muscles);
rand ("seed", 1);
x = [model.raised_pose(:); zeros(11, 1); ones(n, 1); 0.2 * ones(n, 1)];
xdot = [zeros(11, 1); 0.1 * rand(11, 1); 0.01 * rand(n, 1); zeros(n, 1)];
u = 0.1 * ones (n, 1);
for outputs = [1, 7]
  calls = 0;
  t0 = tic ();
  while (toc (t0) < 2)
    for k = 1:50
      if (outputs == 1)
        f = qiv3 ("Dynamics", x, xdot, u);
      else
        [f, a, b, c, d, e, g] = qiv3 ("Dynamics", x, xdot, u);
      endif
    endfor
    calls += 50;
  endwhile
  printf ("%s, %d muscles, %d output(s): %.0f calls per second\n", file, n, outputs, calls / toc (t0));
endfor
