## The arm released from a raised pose under gravity, with low constant muscle excitation,
## simulated with Octave's implicit solver ode15i on the module's residual and sparse Jacobians.
##
## Run from this folder (scripts/run_example.sh does it):
##   QIV3_MEX_DIR=../build/mex octave-cli --no-history run_example.m
## Writes qiv3_example.png beside this script: the joint angles over time and stick figures of
## the arm (the joint centres from "Visualization", seen from the side) at 0, 0.25, 0.5 and 1 s.
1;

function f = residual (t, y, yp, u)
  ## The residual that ode15i drives to zero; it also remembers when it was last evaluated and
  ## how large it was.
  global last_residual_time last_residual_norm
  f = qiv3 ("Dynamics", y, yp, u);
  last_residual_time = t;
  last_residual_norm = norm (f, Inf);
endfunction

function [dfdy, dfdyp] = jacobians (y, yp, u)
  [~, dfdy, dfdyp, ~] = qiv3 ("Dynamics", y, yp, u);
endfunction

function stop = progress (t, y, flag)
  ## Prints a line every 0.1 s of simulated time and keeps the residual of every accepted step.
  global last_residual_time last_residual_norm step_residuals next_report wall_start
  stop = false;
  if (isempty (flag))
    for k = 1:numel (t)
      ## The solver's last evaluation at this step's time: its final Newton iterate.
      if (t(k) == last_residual_time)
        step_residuals(end+1, :) = [t(k), last_residual_norm];
      endif
      if (t(k) >= next_report)
        printf ("  t = %4.2f s   steps %4d   |f| = %8.2e   elbow %6.1f deg   (%.1f s)\n", ...
                t(k), rows (step_residuals), last_residual_norm, y(10, k) * 180 / pi, ...
                toc (wall_start));
        next_report += 0.1;
      endif
    endfor
  endif
endfunction

function [x, xdot] = consistent_initial_state (q, a, u)
  ## Fibre lengths in force balance with their tendons at rest, then the accelerations that
  ## satisfy the equations of motion: f(x, xdot, u) = 0 with qdot = 0 and a = u.
  n = numel (u);
  lce = ones (n, 1);
  x = [q; zeros(11, 1); lce; a];
  xdot = zeros (size (x));
  rows = 22 + (1:n);
  for iter = 1:50
    [f, dfdx, ~, ~] = qiv3 ("Dynamics", x, xdot, u);
    g = f(rows);
    if (norm (g, Inf) < 1e-10)
      break;
    endif
    x(rows) -= dfdx(rows, rows) \ g;
  endfor
  ## f is linear in the accelerations: f = f0 + df/dxdot * xdot.
  [f, ~, dfdxdot, ~] = qiv3 ("Dynamics", x, xdot, u);
  acc = 12:22;
  xdot(acc) = -dfdxdot(acc, acc) \ f(acc);
endfunction

## ---- set-up ----------------------------------------------------------------------------
here = fileparts (mfilename ("fullpath"));
mexdir = getenv ("QIV3_MEX_DIR");
if (isempty (mexdir))
  mexdir = fullfile (here, "..", "build", "mex");
endif
addpath (mexdir);
addpath (fullfile (here, "..", "models"));

model = load_model (fullfile (here, "..", "models", "example.json"));
qiv3 ("Initialize", model);
n = numel (model.muscles);
printf ("Model: %d muscles, %d states\n", n, 22 + 2 * n);

## The raised pose that the model file suggests: humerus elevated, elbow bent.
q0 = model.raised_pose(:);
u = 0.05 * ones (n, 1);            # low constant excitation
[x0, xdot0] = consistent_initial_state (q0, u, u);
f0 = qiv3 ("Dynamics", x0, xdot0, u);
printf ("Consistent initial state: |f| = %.2e\n", norm (f0, Inf));

## ---- simulation --------------------------------------------------------------------------
global last_residual_time last_residual_norm step_residuals next_report wall_start
last_residual_time = 0;
last_residual_norm = norm (f0, Inf);
step_residuals = [];
next_report = 0.1;
t_end = 1.0;
opts = odeset ("Jacobian", @(t, y, yp) jacobians (y, yp, u), "RelTol", 1e-6, "AbsTol", 1e-8, ...
               "OutputFcn", @progress);
printf ("Simulating %.1f s with ode15i...\n", t_end);
wall_start = tic ();
[t, y] = ode15i (@(t, y, yp) residual (t, y, yp, u), [0, t_end], x0, xdot0, opts);
wall = toc (wall_start);

## ---- summary -----------------------------------------------------------------------------
[~, ~, ~, ~, gh] = qiv3 ("Dynamics", y(end, :)', zeros (22 + 2 * n, 1), u);
names = {"SC1", "SC2", "SC3", "AC1", "AC2", "AC3", "GH1", "GH2", "GH3", "elbow", "pronation"};
printf ("\nSummary\n");
printf ("  simulated %.2f s in %.1f s of wall time (%.1f x real time)\n", t(end), wall, wall / t(end));
printf ("  steps taken: %d\n", numel (t) - 1);
## The solver's last Newton iterate of each step; its start-up steps are shorter than a
## microsecond, where a tiny correction still leaves a visible residual.
settled = step_residuals(:, 1) >= 0.01;
printf ("  residual |f| (max norm) at the end of each step: median %.1e, max %.1e after 10 ms", ...
        median (step_residuals(:, 2)), max (step_residuals(settled, 2)));
printf (" (%.1e in the start-up steps)\n", max (step_residuals(!settled, 2)));
printf ("  final pose (deg):");
printf (" %s %.1f", [names; num2cell(y(end, 1:11) * 180 / pi)]{:});
printf ("\n  GH joint force at the end (N, scapula axes): %.1f %.1f %.1f\n", gh);

## ---- pictures ----------------------------------------------------------------------------
try
  warning ("off", "Octave:gnuplot-graphics");  # the toolkit that draws without a display
  graphics_toolkit ("gnuplot");
  h = figure ("visible", "off", "position", [0, 0, 1100, 450]);
  subplot (1, 2, 1);
  ## One colour per joint angle, and one line style per joint: SC solid, AC dashed, GH
  ## dash-dotted, elbow and forearm solid and thicker.
  colours = [0.00 0.45 0.74; 0.85 0.33 0.10; 0.47 0.67 0.19; ...
             0.49 0.18 0.56; 0.93 0.69 0.13; 0.30 0.75 0.93; ...
             0.64 0.08 0.18; 0.00 0.00 0.00; 0.90 0.20 0.70; ...
             0.00 0.50 0.50; 0.55 0.55 0.55];
  line_styles = {"-", "-", "-", "--", "--", "--", "-.", "-.", "-.", "-", "-"};
  widths = [1.5 * ones(1, 9), 2.5, 2.5];
  hold on;
  for k = 1:11
    plot (t, y(:, k) * 180 / pi, "color", colours(k, :), "linestyle", line_styles{k}, ...
          "linewidth", widths(k));
  endfor
  hold off;
  xlabel ("time (s)"); ylabel ("joint angle (deg)"); legend (names, "location", "eastoutside");
  title ("Joint angles");
  subplot (1, 2, 2); hold on;
  picks = unique (arrayfun (@(s) find (t >= s, 1), [0, 0.25, 0.5, 1] * t(end)));
  styles = {"b-o", "g-o", "m-o", "r-o"};
  for k = 1:numel (picks)
    V = qiv3 ("Visualization", y(picks(k), :)');
    plot (V(:, 1), V(:, 2), styles{k});
  endfor
  axis equal; xlabel ("X (m)"); ylabel ("Y (m)");
  legend (arrayfun (@(k) sprintf ("t = %.2f s", t(k)), picks, "UniformOutput", false));
  title ("Joint centres, side view (X forward, Y up)");
  out = fullfile (here, "qiv3_example.png");
  print (h, "-dpng", out);
  printf ("  plot written to %s\n", out);
catch err
  printf ("  no plot: %s\n", err.message);
end_try_catch
