#!/usr/bin/env bash
# Fails when a file includes across a forbidden direction:
#   base/ must not include pl/, pcl/ or pclxl/;  pl/ must not include pcl/ or pclxl/;
#   pcl/ must not include pclxl/;  base/memory and base/core include nothing of
#   the project outside themselves.
root="${1:-.}"
cd "$root" || exit 2
status=0
check() { # folder  forbidden-regex  description
  local hits
  hits="$(grep -rnE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($2)" "$1" 2>/dev/null)"
  if [ -n "$hits" ]; then
    echo "layering: $3:"; echo "$hits"; status=1
  fi
}
[ -d base ]  && check base  'pl/|pcl/|pclxl/' 'base/ includes the PDL side'
[ -d pl ]    && check pl    'pcl/|pclxl/'     'pl/ includes an interpreter'
[ -d pcl ]   && check pcl   'pclxl/'          'pcl/ includes pclxl/'
for low in base/memory base/core; do
  [ -d "$low" ] && check "$low" 'base/(platform|param|stream|geom|path|fill|clip|state|device|color|font|truetype|type1|image|pattern|clist|vector|pdf|fontwrite|devices|shading|transparency)/' "$low includes a higher layer"
done
[ $status -eq 0 ] && echo "layering: ok"
exit $status
